package org.zarqo;

import java.time.Duration;
import java.util.Optional;
import java.util.concurrent.TimeUnit;
import java.util.function.BooleanSupplier;
import java.util.function.Consumer;
import java.util.function.Supplier;

// What the open Terminal has going on the terminal (listening, an entry) and
// the watch that reports the terminal gone and back, each change once.
//
// Looks every interval: up and the device no longer listed (or a call or the
// watch's own look found the link closed since it was last opened) is gone;
// down and listed again after it was missing is back (present); down with
// the link closed and a reopen since is back (reopened). Guarded by its own lock, never by
// Terminal.GATE: a call blocked on a vanished terminal must not hold the
// event back.
final class Connection {
  private final Object lock = new Object();
  private boolean up = true;
  private boolean opened = true;
  private boolean linkClosed;
  private boolean reopening; // reopen between its close and its open
  private boolean listening;
  private PinEntry entryRunning;

  private Thread thread;
  private boolean stopping;
  private Supplier<String> where; // the last watch's presence rule

  // --- What the Terminal tells it -------------------------------------------

  void listening(boolean on) {
    synchronized (lock) {
      listening = on;
    }
  }

  void entryStarted(PinEntry entry) {
    synchronized (lock) {
      entryRunning = entry;
    }
  }

  void entryOver() {
    synchronized (lock) {
      entryRunning = null;
    }
  }

  boolean entryRunning() {
    synchronized (lock) {
      return entryRunning != null;
    }
  }

  // A call gave 3: the library closed the link.
  void noteNotOpen() {
    synchronized (lock) {
      if (up && opened && !linkClosed) {
        linkClosed = true;
        lock.notifyAll();
      }
    }
  }

  void beginReopen() {
    synchronized (lock) {
      reopening = true;
    }
  }

  void endReopen() {
    synchronized (lock) {
      reopening = false;
    }
  }

  void noteReopened() {
    synchronized (lock) {
      linkClosed = false;
      opened = true;
      reopening = false;
      entryRunning = null;
      lock.notifyAll();
    }
  }

  // --- The watch ------------------------------------------------------------

  // Starts a watch (ending the last one); onGone runs before listener on the
  // watch's thread for each gone event.
  // linkFoundClosed is the watch's own look at the link, for when nothing is
  // called.
  void watch(Supplier<String> where, BooleanSupplier linkFoundClosed, Duration interval,
      Consumer<ConnectionEvent> onGone, ConnectionListener listener) {
    stop();
    synchronized (lock) {
      this.where = where;
      up = true;
      opened = true;
      linkClosed = false;
      stopping = false;
      String first = where.get();
      long nanos = interval.toNanos();
      thread = new Thread(
          () -> run(where, linkFoundClosed, first, nanos, onGone, listener), "zarqo-watch");
      thread.setDaemon(true);
      thread.start();
    }
  }

  // The presence rule of the last watch, or null when none was started.
  Supplier<String> where() {
    synchronized (lock) {
      return where;
    }
  }

  // Ends the watch; it returns after the listener's last call, unless called
  // from the listener itself.
  void stop() {
    Thread ending;
    synchronized (lock) {
      ending = thread;
      thread = null;
      stopping = true;
      lock.notifyAll();
    }
    if (ending == null || ending == Thread.currentThread()) return;
    boolean interrupted = false;
    while (ending.isAlive()) {
      try {
        ending.join();
      } catch (InterruptedException again) {
        interrupted = true;
      }
    }
    if (interrupted) Thread.currentThread().interrupt();
  }

  private void run(Supplier<String> where, BooleanSupplier linkFoundClosed, String first,
      long intervalNanos, Consumer<ConnectionEvent> onGone, ConnectionListener listener) {
    Thread self = Thread.currentThread();
    String lastWhere = first;
    boolean missingSinceGone = false;
    for (;;) {
      // The link first, then the listing: a device whose listing went before
      // the read that saw it go is reported removed. The look only reads
      // flags in the library, so it may be made under the lock.
      synchronized (lock) {
        if (up && opened && !linkClosed && !reopening && linkFoundClosed.getAsBoolean()) {
          linkClosed = true;
        }
      }
      String now = where.get(); // the file system, outside the lock
      ConnectionEvent event = null;
      synchronized (lock) {
        if (stopping || thread != self) return;
        if (up && (now.isEmpty() || linkClosed)) {
          event = new ConnectionEvent(ConnectionEvent.State.GONE,
              now.isEmpty() ? ConnectionEvent.Cause.REMOVED : ConnectionEvent.Cause.LINK_CLOSED,
              lastWhere, listening, Optional.ofNullable(entryRunning));
          entryRunning = null;
          listening = false;
          up = false;
          opened = false;
          missingSinceGone = now.isEmpty();
        } else if (!up && now.isEmpty()) {
          missingSinceGone = true;
        } else if (!up && (missingSinceGone || !linkClosed)) {
          event = new ConnectionEvent(ConnectionEvent.State.BACK,
              missingSinceGone ? ConnectionEvent.Cause.PRESENT : ConnectionEvent.Cause.REOPENED,
              now, false, Optional.empty());
          lastWhere = now;
          up = true;
          linkClosed = false;
        }
        if (event == null) {
          try {
            TimeUnit.NANOSECONDS.timedWait(lock, intervalNanos);
          } catch (InterruptedException stopped) {
            return;
          }
          continue;
        }
      }
      try {
        if (event.state() == ConnectionEvent.State.GONE) onGone.accept(event);
        listener.onConnectionChanged(event);
      } catch (RuntimeException error) {
        // A failing listener must not end the watch.
        self.getUncaughtExceptionHandler().uncaughtException(self, error);
      }
    }
  }
}
