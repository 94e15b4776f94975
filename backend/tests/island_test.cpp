#include <gtest/gtest.h>

#include "features/island.h"
#include "platform/geometry.h"
#include "test_support.h"

namespace lumen {
namespace {

using platform::Display;
using platform::Rect;

Display display(int32_t x, int32_t y, int32_t w, int32_t h, double scale, std::string name = "") {
  return Display{{x, y, w, h}, {x, y, w, h}, scale, std::move(name), false};
}

struct PlacementCase {
  const char* what;
  std::vector<Display> displays;
  std::optional<size_t> current;
  double width, height;
  std::optional<uint64_t> index;
  Rect frame, region;
  double answer_w, answer_h;
};

TEST(IslandPlacement, FramesRegionsAndAnswers) {
  const std::vector<PlacementCase> cases = {
      {"scaled display",
       {display(0, 0, 2560, 1440, 1.5)},
       0,
       600,
       320,
       std::nullopt,
       {710, 0, 1140, 975},
       {120, 0, 900, 480},
       600,
       320},
      {"request larger than the display",
       {display(0, 0, 1920, 1080, 1)},
       0,
       5000,
       5000,
       std::nullopt,
       {0, 0, 1920, 1080},
       {0, 0, 1920, 1080},
       1920,
       1080},
      {"index beyond the list uses the current display",
       {display(0, 0, 1920, 1080, 1), display(1920, 0, 2560, 1440, 1.5)},
       1,
       600,
       320,
       7,
       {1920 + 710, 0, 1140, 975},
       {120, 0, 900, 480},
       600,
       320},
      {"index chooses the second display",
       {display(0, 0, 1920, 1080, 1), display(1920, -200, 1280, 720, 1)},
       0,
       300,
       100,
       1,
       {1920 + 260, -200, 760, 650},
       {230, 0, 300, 100},
       300,
       100},
      {"no current display falls back to the primary (second)",
       {display(0, 0, 1920, 1080, 1), display(1920, 0, 1920, 1080, 1)},
       std::nullopt,
       600,
       320,
       std::nullopt,
       {1920 + 580, 0, 760, 650},
       {80, 0, 600, 320},
       600,
       320},
      {"halves round away from zero; the margin halving truncates",
       {display(0, 0, 1920, 1080, 1.5)},
       0,
       601,
       321,
       std::nullopt,
       {390, 0, 1140, 975},
       {119, 0, 902, 482},
       902 / 1.5,
       482 / 1.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto displays = c.displays;
    if (std::string(c.what).find("primary") != std::string::npos) displays[1].primary = true;
    std::optional<size_t> primary;
    for (size_t i = 0; i < displays.size(); ++i) {
      if (displays[i].primary) primary = i;
    }
    auto placed = features::compute_island(displays, c.current, primary, c.width, c.height, c.index);
    ASSERT_TRUE(placed) << placed.error();
    EXPECT_EQ(placed->frame.x, c.frame.x);
    EXPECT_EQ(placed->frame.y, c.frame.y);
    EXPECT_EQ(placed->frame.width, c.frame.width);
    EXPECT_EQ(placed->frame.height, c.frame.height);
    EXPECT_EQ(placed->region.x, c.region.x);
    EXPECT_EQ(placed->region.width, c.region.width);
    EXPECT_EQ(placed->region.height, c.region.height);
    EXPECT_DOUBLE_EQ(placed->width, c.answer_w);
    EXPECT_DOUBLE_EQ(placed->height, c.answer_h);
  }
}

TEST(IslandPlacement, NoDisplayToChooseIsAnError) {
  EXPECT_EQ(features::compute_island({}, std::nullopt, std::nullopt, 600, 320, std::nullopt).error(),
            "No display is available");
  // A window off every display, no primary: nothing to fall back to.
  const std::vector<Display> one = {display(0, 0, 1920, 1080, 1)};
  EXPECT_FALSE(features::compute_island(one, platform::display_of(one, {5000, 5000, 760, 650}), std::nullopt,
                                        1, 1, std::nullopt));
}

TEST(IslandPlacement, LabelsUseTheNameOrThePosition) {
  EXPECT_EQ(features::display_label(display(0, 0, 1920, 1080, 1), 1), "Display 2 \u00b7 1920 \u00d7 1080");
  EXPECT_EQ(features::display_label(display(0, 0, 2560, 1440, 1.5, "DP-1"), 0),
            "DP-1 \u00b7 2560 \u00d7 1440");
}

class IslandCommands : public testing::BackendTest {
 protected:
  platform::fake::FakeWindow& window() { return static_cast<platform::fake::FakeWindow&>(*platform.window); }
  platform::fake::FakeDisplays& displays() {
    return static_cast<platform::fake::FakeDisplays&>(*platform.displays);
  }
};

// Counts frame changes so a repeated request can be seen to leave the window alone.
class CountingWindow : public platform::fake::FakeWindow {
 public:
  std::expected<void, std::string> set_frame(const Rect& r) override {
    ++moves;
    return FakeWindow::set_frame(r);
  }
  int moves = 0;
};

TEST_F(IslandCommands, ResizeMovesOnceAndCutsTheRegion) {
  auto counting = std::make_unique<CountingWindow>();
  auto* w = counting.get();
  platform.window = std::move(counting);
  displays().displays = {display(0, 0, 2560, 1440, 1.5, ""), display(2560, 0, 1920, 1080, 1)};
  displays().displays[0].primary = true;

  EXPECT_EQ(call("resize", R"({"width":600,"height":320,"display":null})").value(),
            R"({"height":320,"width":600})");
  EXPECT_EQ(call("resize", R"({"width":600,"height":320})").value(), R"({"height":320,"width":600})");
  EXPECT_EQ(w->moves, 1);
  EXPECT_EQ(w->frame_.x, 710);
  EXPECT_EQ(w->region.x, 120);
  EXPECT_EQ(w->region.width, 900);

  // On to the second display by index; non-whole and negative indexes are refused before anything moves.
  EXPECT_EQ(call("resize", R"({"width":600.5,"height":320,"display":1})").value(),
            R"({"height":320,"width":601})");
  EXPECT_EQ(w->frame_.x, 2560 + 580);
  for (const char* bad : {R"({"width":1,"height":1,"display":-1})", R"({"width":1,"height":1,"display":1.5})",
                          R"({"width":"1","height":1})"}) {
    EXPECT_FALSE(call("resize", bad)) << bad;
  }
  EXPECT_EQ(w->moves, 2);

  EXPECT_EQ(call("displays").value(),
            "[\"Display 1 \u00b7 2560 \u00d7 1440\",\"Display 2 \u00b7 1920 \u00d7 1080\"]");
}

TEST_F(IslandCommands, WithoutAWindowBothCommandsSaySo) {
  platform.window.reset();
  EXPECT_EQ(call("resize", R"({"width":600,"height":320})").error(), "No window");
  EXPECT_EQ(call("displays").error(), "No window");
}

TEST(DisplaySpec, ParsesNamesScalesAndNegativePositions) {
  auto parsed = platform::fake::parse_display_spec("2560x1440@1.5+0+0,Side=1920x1080@1-1920+-100");
  ASSERT_TRUE(parsed) << parsed.error();
  ASSERT_EQ(parsed->size(), 2u);
  EXPECT_TRUE((*parsed)[0].primary);
  EXPECT_EQ((*parsed)[0].scale, 1.5);
  EXPECT_EQ((*parsed)[1].name, "Side");
  EXPECT_EQ((*parsed)[1].bounds.x, -1920);
  EXPECT_EQ((*parsed)[1].bounds.y, -100);
  for (const char* bad :
       {"", "1920x1080", "1920x1080@0+0+0", "x1080@1+0+0", "1920x1080@1+0+0,", "1920x1080@1+0+0z"}) {
    EXPECT_FALSE(platform::fake::parse_display_spec(bad)) << bad;
  }
}

}  // namespace
}  // namespace lumen

namespace lumen {
namespace {

TEST(IslandHeadless, DisplaysOptionDrivesPlacementAndLabels) {
  const testing::TempFolder folder;
  const auto run =
      testing::run_headless(folder / "data",
                            R"({"id":1,"cmd":"displays"})"
                            "\n"
                            R"({"id":2,"cmd":"resize","args":{"width":600,"height":320,"display":null}})"
                            "\n"
                            R"({"id":3,"cmd":"resize","args":{"width":5000,"height":5000,"display":1}})"
                            "\n",
                            {"--displays", "2560x1440@1.5+0+0,1920x1080@1+2560+0"});
  ASSERT_EQ(run.status, 0);
  EXPECT_EQ(
      run.output,
      "{\"id\":1,\"ok\":[\"Display 1 \u00b7 2560 \u00d7 1440\",\"Display 2 \u00b7 1920 \u00d7 1080\"]}\n"
      "{\"id\":2,\"ok\":{\"height\":320,\"width\":600}}\n"
      "{\"id\":3,\"ok\":{\"height\":1080,\"width\":1920}}\n");
}

}  // namespace
}  // namespace lumen
