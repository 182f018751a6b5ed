/**
 * ZarqoSDK from Java: {@link org.zarqo.Terminal} drives one payment terminal (PIN pad, display,
 * beeper, magnetic-stripe reader, smart-card reader) over a serial port or USB HID through the
 * native library, loaded with JNA.
 */
package org.zarqo;
