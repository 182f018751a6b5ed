package org.zarqo;

import com.sun.jna.Memory;
import com.sun.jna.Pointer;
import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.channels.FileChannel;
import java.nio.file.Path;
import java.nio.file.StandardOpenOption;

/**
 * The RSA private key with which the numeric, amount and encrypted-data entries sign their
 * prompt: the 1410-byte record that {@code zarqo-keytool record KEY RECORD} writes.
 *
 * <p>The record lives in native memory, out of reach of the garbage collector's copying, and is
 * overwritten with zeros by {@link #close()}; a closed key is refused. {@link #load(Path)} reads
 * the file straight into that memory, so no copy of the key is left on the Java heap.
 */
public final class SigningKey implements AutoCloseable {
  /** The size of a key record in bytes. */
  public static final int RECORD_SIZE = 1410;

  private static final int MODULUS_BITS = 2048;

  private Memory record;

  private SigningKey(Memory record) { this.record = record; }

  /**
   * A key from a record in memory; the record is copied and the caller's array left as it is.
   *
   * @param record exactly {@link #RECORD_SIZE} bytes
   * @return the key
   * @throws IllegalArgumentException when the record is not that of a 2048-bit key
   */
  public static SigningKey of(byte[] record) {
    if (record == null) throw new NullPointerException("record");
    if (record.length != RECORD_SIZE) {
      throw new IllegalArgumentException(
          "a key record has " + RECORD_SIZE + " bytes, not " + record.length);
    }
    Memory memory = new Memory(RECORD_SIZE);
    memory.write(0, record, 0, RECORD_SIZE);
    return checked(memory, "the record");
  }

  /**
   * Loads a record file (zarqo-keytool's output).
   *
   * @param path the file
   * @return the key
   * @throws IOException when the file cannot be read or does not hold exactly one record
   */
  public static SigningKey load(Path path) throws IOException {
    Memory memory = new Memory(RECORD_SIZE);
    try (FileChannel file = FileChannel.open(path, StandardOpenOption.READ)) {
      long size = file.size();
      if (size != RECORD_SIZE) {
        throw new IOException(path + " has " + size + " bytes, not the " + RECORD_SIZE
            + " of a key record (zarqo-keytool record KEY RECORD)");
      }
      ByteBuffer into = memory.getByteBuffer(0, RECORD_SIZE);
      while (into.hasRemaining()) {
        if (file.read(into) < 0) throw new IOException(path + " ended early");
      }
    } catch (IOException | RuntimeException error) {
      wipe(memory);
      throw error;
    }
    try {
      return checked(memory, path.toString());
    } catch (IllegalArgumentException error) {
      throw new IOException(error.getMessage(), error);
    }
  }

  /**
   * Whether {@link #close()} has wiped the key.
   *
   * @return true once closed
   */
  public synchronized boolean isClosed() { return record == null; }

  /** Overwrites the record with zeros and frees it; later calls do nothing. */
  @Override
  public synchronized void close() {
    if (record == null) return;
    wipe(record);
    record = null;
  }

  // The record for one call, which runs while this key's lock is held so
  // that close() cannot free it under the library.
  synchronized int use(java.util.function.ToIntFunction<Pointer> call) {
    if (record == null) throw new IllegalStateException("the SigningKey is closed");
    return call.applyAsInt(record);
  }

  private static SigningKey checked(Memory memory, String what) {
    // The record starts with the modulus length in bits, in native byte order.
    int bits = memory.getByteBuffer(0, 2).order(ByteOrder.nativeOrder()).getShort() & 0xFFFF;
    if (bits != MODULUS_BITS) {
      wipe(memory);
      throw new IllegalArgumentException(what + " is not the record of a 2048-bit key");
    }
    return new SigningKey(memory);
  }

  private static void wipe(Memory memory) {
    memory.clear();
    memory.close();
  }
}
