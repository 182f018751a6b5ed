package org.zarqo;

import java.nio.file.Path;
import java.time.Duration;
import java.util.Objects;

/**
 * How {@link Terminal#watch} looks for the terminal. Start from {@link #defaults()} and change
 * what differs.
 *
 * @param comDeviceFormat the library build's device path of COM port n, with one {@code %d}
 *     ({@code /dev/zarqo/COM%d} by default)
 * @param vendorId the terminal's USB vendor id
 * @param productId the terminal's USB product id
 * @param sysfsRoot where sysfs is mounted ({@code /sys})
 * @param interval how often to look (100 ms)
 */
public record WatchOptions(
    String comDeviceFormat, int vendorId, int productId, Path sysfsRoot, Duration interval) {
  /** The device path of COM port n in a default build of the library. */
  public static final String DEFAULT_COM_DEVICE_FORMAT = "/dev/zarqo/COM%d";

  /**
   * Checks the fields.
   *
   * @param comDeviceFormat the COM device path format, one {@code %d}
   * @param vendorId the USB vendor id, 0 to 0xFFFF
   * @param productId the USB product id, 0 to 0xFFFF
   * @param sysfsRoot the sysfs mount point
   * @param interval more than zero
   */
  public WatchOptions {
    Objects.requireNonNull(comDeviceFormat, "comDeviceFormat");
    Objects.requireNonNull(sysfsRoot, "sysfsRoot");
    Objects.requireNonNull(interval, "interval");
    if (!comDeviceFormat.contains("%d")) {
      throw new IllegalArgumentException("comDeviceFormat needs a %d: " + comDeviceFormat);
    }
    if ((vendorId & ~0xFFFF) != 0 || (productId & ~0xFFFF) != 0) {
      throw new IllegalArgumentException("USB ids are 0 to 0xFFFF");
    }
    if (interval.isNegative() || interval.isZero()) {
      throw new IllegalArgumentException("interval must be more than zero, not " + interval);
    }
  }

  /**
   * The defaults: {@link #DEFAULT_COM_DEVICE_FORMAT}, the terminal's USB ids 1D5F:0100, {@code
   * /sys}, 100 ms.
   *
   * @return the default options
   */
  public static WatchOptions defaults() {
    return new WatchOptions(
        DEFAULT_COM_DEVICE_FORMAT, 0x1D5F, 0x0100, Path.of("/sys"), Duration.ofMillis(100));
  }

  /**
   * These options with another COM device path format.
   *
   * @param format one {@code %d}, as the library build was configured
   * @return the changed options
   */
  public WatchOptions withComDeviceFormat(String format) {
    return new WatchOptions(format, vendorId, productId, sysfsRoot, interval);
  }

  /**
   * These options with other USB ids.
   *
   * @param vendor the vendor id
   * @param product the product id
   * @return the changed options
   */
  public WatchOptions withUsbIds(int vendor, int product) {
    return new WatchOptions(comDeviceFormat, vendor, product, sysfsRoot, interval);
  }

  /**
   * These options with another sysfs root.
   *
   * @param root where sysfs is mounted
   * @return the changed options
   */
  public WatchOptions withSysfsRoot(Path root) {
    return new WatchOptions(comDeviceFormat, vendorId, productId, root, interval);
  }

  /**
   * These options with another interval.
   *
   * @param every how often to look
   * @return the changed options
   */
  public WatchOptions withInterval(Duration every) {
    return new WatchOptions(comDeviceFormat, vendorId, productId, sysfsRoot, every);
  }
}
