// Whether the host suits the archive drives attached to it: release and word
// size, memory, cache space, processor score, power settings, and how each
// USB and Fibre Channel drive is attached.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace WqdUtilityLib {

class SystemCheck {
 public:
  struct LinuxOSVersion {
    uint32_t major = 0;
    uint32_t minor = 0;
    std::string name;  // the release line before the word "release"
  };

  // Result bits of the checks (1 = problem).
  static constexpr uint32_t USB_G1_SLOW = 0x00000001;
  static constexpr uint32_t SLEEP_ON_AC = 0x00000080;
  static constexpr uint32_t ON_BATTERY = 0x00001000;
  static constexpr uint32_t USB_G2_SLOW = 0x00002000;
  static constexpr uint32_t USB_G3_SLOW = 0x00004000;
  static constexpr uint32_t FC_BAD_K740F = 0x00008000;
  static constexpr uint32_t FC_BAD = 0x00020000;
  static constexpr uint32_t FC_TRANSFER_SMALL = 0x00040000;
  static constexpr uint32_t USB_HUB = 0x00080000;

  // USB identifiers of the drive models.
  static constexpr uint32_t kUsbVendor = 0x3A5C;
  static constexpr uint32_t kUsbK61U = 0x0101;
  static constexpr uint32_t kUsbK62U = 0x0102;
  static constexpr uint32_t kUsbK740U = 0x0201;
  static constexpr uint32_t kUsbK850U = 0x0301;

  static bool osVersion(bool& is64);
  static bool getOSVersion(LinuxOSVersion& version);
  static bool memory(uint32_t drives, bool secondGenerationOrLater);
  static bool availability(uint32_t drives, uint32_t highestGeneration);
  static bool coreMark(bool& secondGenerationResult, bool& thirdGenerationResult);
  static uint32_t power_byDC_and_power(const std::string& home);
  static bool power_byDC_RHEL();
  static bool power_RHEL6(const std::string& home);
  static bool power_RHEL7(const std::string& home);
  static bool checkMaximumTransferLength(const std::string& device, bool& largeEnough);

  static uint32_t usb(std::string& causedDevices, std::string& causedDevicesG3);
  static bool usb_forSalvationPCI(int bus);
  static std::string productNameByID(uint32_t productId);
  static void appendCausedDevice(std::string& list, const std::string& name);
  static uint32_t fibreChannel(const std::vector<std::string>& devices, const std::vector<uint32_t>& products);
  static bool str_find_insensitive(std::string text, std::string pattern);

  // The score rule of the processor benchmark: true when too low for any
  // drive; the out-arguments for the second and third generation.
  static bool judgeScore(double score, bool& secondGenerationResult, bool& thirdGenerationResult);
  // Forgets the release read before (tests).
  static void resetOSVersion() { m_osVersion.reset(); }

 private:
  static std::optional<LinuxOSVersion> m_osVersion;
};

}  // namespace WqdUtilityLib
