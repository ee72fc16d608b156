// Reading duration, deltaY, coordinates and modifiers from input commands.

#include "agent/input/input_fields.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

namespace orvi {
namespace {

using json = nlohmann::json;

TEST(InputFields, Duration) {
  const struct {
    const char* message;
    double seconds;  // < 0: the command fails
  } cases[] = {
      {R"({})", 0.08},
      {R"({"duration":null})", 0.08},
      {R"({"duration":0})", 0.08},
      {R"({"duration":""})", 0.08},
      {R"({"duration":300})", 0.3},
      {R"({"duration":"300"})", 0.3},
      {R"({"duration":2.5})", 0.01},
      {R"({"duration":-100})", 0.01},
      {R"({"duration":60000})", 5.0},
      {R"({"duration":"abc"})", -1},
      {R"({"duration":"12ms"})", -1},
      {R"({"duration":true})", -1},
      {R"({"duration":[300]})", -1},
      {R"({"duration":{}})", -1},
  };
  for (const auto& c : cases) {
    const json m = json::parse(c.message);
    if (c.seconds < 0) {
      EXPECT_THROW(duration_seconds(m), std::runtime_error) << c.message;
    } else {
      EXPECT_DOUBLE_EQ(duration_seconds(m), c.seconds) << c.message;
    }
  }
}

TEST(InputFields, ScrollNotches) {
  const struct {
    const char* message;
    int notches;
    bool fails;
  } cases[] = {
      {R"({})", 0, false},
      {R"({"deltaY":null})", 0, false},
      {R"({"deltaY":""})", 0, false},
      {R"({"deltaY":3})", 3, false},
      {R"({"deltaY":-3})", -3, false},
      {R"({"deltaY":120})", 10, false},
      {R"({"deltaY":-120})", -10, false},
      {R"({"deltaY":2.9})", 2, false},
      {R"({"deltaY":-2.9})", -2, false},
      {R"({"deltaY":" 7 "})", 7, false},
      {R"({"deltaY":"-99999999999999999999999"})", -10, false},
      {R"({"deltaY":1e30})", 10, false},
      {R"({"deltaY":"1.5"})", 0, true},
      {R"({"deltaY":"down"})", 0, true},
      {R"({"deltaY":false})", 0, true},
      {R"({"deltaY":[1]})", 0, true},
  };
  for (const auto& c : cases) {
    const json m = json::parse(c.message);
    if (c.fails) {
      EXPECT_THROW(scroll_notches(m), std::runtime_error) << c.message;
    } else {
      EXPECT_EQ(scroll_notches(m), c.notches) << c.message;
    }
  }
}

TEST(InputFields, CoordinatesNeverFail) {
  const struct {
    const char* message;
    double value;  // NaN: unreadable, which translates to 0
  } cases[] = {
      {R"({})", 0},
      {R"({"x":null})", 0},
      {R"({"x":12.5})", 12.5},
      {R"({"x":"12.5"})", 12.5},
      {R"({"x":-4})", -4},
      {R"({"x":"left"})", NAN},
      {R"({"x":true})", NAN},
      {R"({"x":[1]})", NAN},
  };
  for (const auto& c : cases) {
    const double got = coordinate_field(json::parse(c.message), "x");
    if (std::isnan(c.value)) {
      EXPECT_TRUE(std::isnan(got)) << c.message;
    } else {
      EXPECT_EQ(got, c.value) << c.message;
    }
  }
}

TEST(InputFields, Modifiers) {
  const struct {
    const char* message;
    std::vector<std::string> names;
  } cases[] = {
      {R"({})", {}},
      {R"({"modifiers":["Shift","CONTROL"]})", {"shift", "control"}},
      {R"({"modifiers":"Alt"})", {"alt"}},
      {R"({"modifiers":[null,"",5]})", {"", "5"}},
      {R"({"modifiers":{"shift":true}})", {}},
      {R"({"modifiers":7})", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(modifier_names(json::parse(c.message)), c.names) << c.message;
}

}  // namespace
}  // namespace orvi
