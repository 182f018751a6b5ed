package org.zarqo;

import java.util.concurrent.CompletableFuture;
import java.util.concurrent.TimeoutException;
import java.util.concurrent.atomic.AtomicBoolean;

// A wait for a swipe or an entry's result. Whichever way it ends first (the
// result, a failure, cancel(), its timeout, the terminal's close) settles
// it; the terminal is put right (listening switched off, the entry
// cancelled) before the future completes, so the next command can follow at
// once.
final class Wait<T> extends CompletableFuture<T> {
  private final AtomicBoolean settled = new AtomicBoolean();
  private final Runnable release;
  private final Runnable onResult;
  private final Runnable onAbort;

  // release: forgets the wait; onResult: after a result or a failure the
  // terminal sent; onAbort: after cancel() or the timeout.
  Wait(Runnable release, Runnable onResult, Runnable onAbort) {
    this.release = release;
    this.onResult = onResult;
    this.onAbort = onAbort;
  }

  void succeed(T value) {
    if (settle(onResult)) super.complete(value);
  }

  void fail(Throwable error) {
    if (settle(onResult)) super.completeExceptionally(error);
  }

  void expire(String what) {
    if (settle(onAbort)) super.completeExceptionally(new TimeoutException(what));
  }

  // The library has already ended the wait (close, direct I/O).
  void endedBy(Throwable error) {
    if (settle(null)) super.completeExceptionally(error);
  }

  @Override
  public boolean cancel(boolean mayInterruptIfRunning) {
    if (settle(onAbort)) return super.cancel(mayInterruptIfRunning);
    return isCancelled();
  }

  // Completed from outside (complete(), obtrudeValue()): the wait is over
  // for the terminal too.
  @Override
  public boolean complete(T value) {
    if (settle(onAbort)) return super.complete(value);
    return false;
  }

  @Override
  public boolean completeExceptionally(Throwable error) {
    if (settle(onAbort)) {
      return super.completeExceptionally(error);
    }
    return false;
  }

  private boolean settle(Runnable then) {
    if (!settled.compareAndSet(false, true)) return false;
    release.run();
    if (then != null) then.run();
    return true;
  }
}
