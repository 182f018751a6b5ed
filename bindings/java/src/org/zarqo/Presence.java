package org.zarqo;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Locale;
import java.util.Map;
import java.util.TreeMap;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import java.util.stream.Stream;

/**
 * Whether the terminal is there, as the operating system lists it. Nothing is opened, so looking
 * never disturbs the library's link.
 */
public final class Presence {
  private static final Pattern HID_ID = Pattern.compile(
      "^HID_ID=([0-9A-Fa-f]+):([0-9A-Fa-f]+):([0-9A-Fa-f]+)\\s*$", Pattern.MULTILINE);
  private static final boolean WINDOWS =
      System.getProperty("os.name", "").toLowerCase(Locale.ROOT).startsWith("windows");

  private Presence() {}

  /**
   * Where a COM port's device path leads when it is a character device.
   *
   * @param comPath the COM port's device path, {@code /dev/zarqo/COM3}
   * @return the path it resolves to, or {@code ""} when it is not a character device (on Windows,
   *     which is not asked, the path itself)
   */
  public static String serialDevice(String comPath) {
    if (WINDOWS) return comPath;
    try {
      Path real = Path.of(comPath).toRealPath();
      // Files has no test for a character device; the unix view tells.
      Object mode = Files.getAttribute(real, "unix:mode");
      if (!(mode instanceof Integer) || (((Integer) mode) & 0xF000) != 0x2000) return "";
      return real.toString();
    } catch (IOException | RuntimeException gone) {
      return "";
    }
  }

  /**
   * The node of the lowest-numbered hidraw device with these USB ids, from each {@code
   * class/hidraw/hidrawN/device/uevent}'s {@code HID_ID} line.
   *
   * @param vendorId the vendor id
   * @param productId the product id
   * @param sysfsRoot where sysfs is mounted, {@code /sys}
   * @return {@code /dev/hidrawN}, or {@code ""} when none is there (on Windows, {@code "USB
   *     HID"})
   */
  public static String hidDevice(int vendorId, int productId, Path sysfsRoot) {
    if (WINDOWS) return "USB HID";
    Map<Integer, Path> numbered = new TreeMap<>();
    try (Stream<Path> devices = Files.list(sysfsRoot.resolve("class").resolve("hidraw"))) {
      devices.forEach(device -> {
        String name = device.getFileName().toString();
        if (name.startsWith("hidraw") && name.length() > 6 && name.length() < 16
            && name.substring(6).chars().allMatch(Character::isDigit)) {
          numbered.put(Integer.parseInt(name.substring(6)), device);
        }
      });
    } catch (IOException | RuntimeException none) {
      return "";
    }
    for (Map.Entry<Integer, Path> device : numbered.entrySet()) {
      if (hasIds(device.getValue().resolve("device").resolve("uevent"), vendorId, productId)) {
        return "/dev/hidraw" + device.getKey();
      }
    }
    return "";
  }

  private static boolean hasIds(Path uevent, int vendorId, int productId) {
    try {
      Matcher id = HID_ID.matcher(Files.readString(uevent, StandardCharsets.ISO_8859_1));
      return id.find() && Long.parseLong(id.group(2), 16) == vendorId
          && Long.parseLong(id.group(3), 16) == productId;
    } catch (IOException | RuntimeException unreadable) {
      return false;
    }
  }
}
