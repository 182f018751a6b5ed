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

}  // namespace
