// SPDX-License-Identifier: MIT
#include "platform/pipewire/bundle.h"

#include <gtest/gtest.h>

namespace pwb {
namespace {

using namespace std::string_literals;

TEST(Bundle, TakesTheFirstOfFlatpakStatedIdAndProgramName) {
  const std::string flatpak = "[Application]\nname=org.example.Sandboxed\nruntime=x\n";
  const std::string recorder = "parecord\0--device=mic\0out.wav\0"s;
  struct Case {
    const char* name;
    BundleFacts facts;
    const char* bundle;
  };
  const Case cases[] = {
      {"a Flatpak over everything", {flatpak, recorder, "org.portal.Id", {"org.example.Claims"}, "pacat"},
       "org.example.Sandboxed"},
      {"the portal's id without a .flatpak-info", {"", recorder, "org.portal.Id", {"org.x.Y"}, "pacat"},
       "org.portal.Id"},
      {"a stated application id", {"", recorder, "", {"org.example.Recorder"}, "pacat"},
       "org.example.Recorder"},
      {"the first stated id that looks like one", {"", recorder, "", {"recorder", "org.a.B"}, "pacat"},
       "org.a.B"},
      {"a stated id that is no id", {"", recorder, "", {"my recorder"}, "pacat"}, "parecord"},
      {"the name as started, not the binary", {"", recorder, "", {}, "pacat"}, "parecord"},
      {"the client's binary when /proc has nothing", {"", "", "", {}, "pw-cat"}, "pw-cat"},
      {"nothing at all", {}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(chooseBundle(c.facts), c.bundle) << c.name;
}

TEST(Bundle, ReadsTheApplicationNameOfAFlatpakInfo) {
  const std::pair<const char*, const char*> cases[] = {
      {"[Application]\nname=org.gnome.Recorder\n", "org.gnome.Recorder"},
      {"[Instance]\nname=not-this\n\n# comment\n[Application]\n  name = org.a.B \r\n", "org.a.B"},
      {"[Runtime]\nname=org.gnome.Platform\n", ""},
      {"[Application]\nruntime=x\n", ""},
      {"", ""},
  };
  for (auto [info, name] : cases) EXPECT_EQ(flatpakAppId(info), name) << info;
}

TEST(Bundle, ApplicationIdsAreReverseDns) {
  const std::pair<const char*, bool> cases[] = {
      {"org.example.App", true}, {"com.github.some_one.my-app", true}, {"org.App2", true},
      {"firefox", false},        {"org..App", false},                  {".org.App", false},
      {"org.App.", false},       {"org.2App", false},                  {"org.my app", false},
      {"", false},               {"org/example.App", false},
  };
  for (auto [id, ok] : cases) EXPECT_EQ(looksLikeApplicationId(id), ok) << id;
  EXPECT_FALSE(looksLikeApplicationId("a." + std::string(254, 'b')));
}

TEST(Bundle, TheProgramNameIsArgv0sFileName) {
  const std::pair<std::string, const char*> cases[] = {
      {"/usr/bin/parecord\0--device=x\0out.wav\0"s, "parecord"},
      {"pw-record\0"s, "pw-record"},
      {"-bash\0"s, "bash"},
      {"/usr/lib/chromium/chromium --type=renderer --lang=en\0\0\0\0"s, "chromium"},
      {"./my app\0--flag with space\0"s, "my app"},
      {"", ""},
  };
  for (const auto& [cmdline, name] : cases) EXPECT_EQ(programName(cmdline), name) << cmdline;
}

}  // namespace
}  // namespace pwb
