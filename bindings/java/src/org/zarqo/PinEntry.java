package org.zarqo;

/** The PIN-pad entries, each with its own callback slot in the library. */
public enum PinEntry {
  /** {@link Terminal#getEncryptedPin}. */
  ENCRYPTED_PIN("get encrypted PIN"),
  /** {@link Terminal#getNumeric}. */
  NUMERIC("get numeric"),
  /** {@link Terminal#getAmount}. */
  AMOUNT("get amount"),
  /** {@link Terminal#getAccount}. */
  ACCOUNT("get account"),
  /** {@link Terminal#getEncryptedData}. */
  ENCRYPTED_DATA("get encrypted data");

  private final String operation;

  PinEntry(String operation) { this.operation = operation; }

  String operation() { return operation; }
}
