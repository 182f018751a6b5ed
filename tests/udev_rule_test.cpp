// The udev rule shipped for the HID terminal: every opener of a hidraw node
// gets a copy of each input report (swipes, PIN-pad results), so the rules
// in force give the node to the group zarqo alone; uaccess stays an opt-in
// left commented out.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

std::vector<std::string> RulesInForce(const std::string& path) {
  std::vector<std::string> rules;
  std::ifstream file(path);
  for (std::string line; std::getline(file, line);) {
    const size_t start = line.find_first_not_of(" \t");
    if (start != std::string::npos && line[start] != '#') rules.push_back(line);
  }
  return rules;
}

TEST(UdevRule, GivesTheTerminalToTheZarqoGroupOnly) {
  const std::string path = ZARQO_SOURCE_DIR "/packaging/70-zarqo-terminal.rules";
  const std::vector<std::string> rules = RulesInForce(path);
  ASSERT_FALSE(rules.empty()) << path;
  for (const std::string& rule : rules) {
    EXPECT_NE(rule.find("GROUP=\"zarqo\""), std::string::npos) << rule;
    EXPECT_NE(rule.find("MODE=\"0660\""), std::string::npos) << rule;
    for (const char* broader : {"uaccess", "plugdev", "MODE=\"0666\"", "MODE=\"0664\""}) {
      EXPECT_EQ(rule.find(broader), std::string::npos) << rule;
    }
  }
}

// One group for the whole terminal: the serial adapter's line the rule file
// offers (commented out until its ids are filled in) gives the tty to the
// same group as the HID node and links it into /dev/zarqo, and the tmpfiles
// entry makes that folder writable by the same group, sticky.
TEST(UdevRule, SerialAdaptersAndTheComFolderShareTheGroup) {
  std::ifstream rules(ZARQO_SOURCE_DIR "/packaging/70-zarqo-terminal.rules");
  std::string serial;
  for (std::string line; std::getline(rules, line);) {
    if (line.rfind("#SUBSYSTEM==\"tty\"", 0) == 0) serial = line;
  }
  ASSERT_FALSE(serial.empty()) << "no serial adapter line to fill in";
  for (const char* wanted : {"SYMLINK+=\"zarqo/COM", "GROUP=\"zarqo\"", "MODE=\"0660\""}) {
    EXPECT_NE(serial.find(wanted), std::string::npos) << serial;
  }
  std::ifstream tmpfiles(ZARQO_SOURCE_DIR "/packaging/zarqo-tmpfiles.conf");
  std::vector<std::string> entries;
  for (std::string line; std::getline(tmpfiles, line);) {
    if (!line.empty() && line[0] != '#') entries.push_back(line);
  }
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0], "d /dev/zarqo 1775 root zarqo -");
}

}  // namespace
