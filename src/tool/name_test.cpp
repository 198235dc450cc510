/*
 * Checks the readers and printers of tool names against tables of inputs. Each table row holds
 * either the expected fields or the full error text, and the loops branch on which one is set. The
 * error texts are compared whole, so rewording a message in the name code means changing these
 * rows too. Separate tests check the error kinds, the printed and key forms, comparison without
 * case, and JSON.
 */
#include "tool/name.h"

#include <gtest/gtest.h>

#include "tool/errors.h"
#include "tool/json_text.h"

namespace kestro::tool {
namespace {

namespace json = boost::json;

// A row with an error leaves the three name fields null; the loops must not read them, since
// comparing a string with a null pointer is undefined.
struct ParseCase {
  const char* input;
  // Expected name on success.
  const char* toolkit;
  const char* tool;
  const char* version;
  // Expected error text on failure (nullptr for success).
  const char* error;
};

// Covers trimming around each part, the split points and each rule of Validate. "Kit.Tool@"
// succeeds with an empty version, and names that fail without a version are printed with "@0" in
// the message.
TEST(NameFromString, Cases) {
  const ParseCase cases[] = {
      {"Docs.CreatePage", "Docs", "CreatePage", "", nullptr},
      {"Math.Add@1.2.0", "Math", "Add", "1.2.0", nullptr},
      {"  Kit . Tool @ 2 ", "Kit", "Tool", "2", nullptr},
      {"Kit.Tool@", "Kit", "Tool", "", nullptr},
      {"Kit.my_tool-2", "Kit", "my_tool-2", "", nullptr},
      {"Kit.a@b@1", nullptr, nullptr, nullptr,
       "invalid tool name: tool name Kit.a@b@1, error: tool name must only contain ASCII letters, "
       "numbers, and the dash and underscore characters"},
      {"Docs_CreatePage", nullptr, nullptr, nullptr,
       "invalid tool name: expected format <Toolkit>.<ToolName>, missing separator '.': "
       "Docs_CreatePage"},
      {".Tool", nullptr, nullptr, nullptr,
       "invalid toolkit name: toolkit name .Tool@0, error: toolkit name is empty"},
      {"My-Kit.Tool", nullptr, nullptr, nullptr,
       "invalid toolkit name: toolkit name My-Kit.Tool@0, error: toolkit name must only contain "
       "ASCII letters and numbers"},
      {"Kit.", nullptr, nullptr, nullptr,
       "invalid tool name: tool name Kit.@0, error: tool name is empty"},
      {"Kit.__", nullptr, nullptr, nullptr,
       "invalid tool name: tool name Kit.__@0, error: tool name must contain at least one letter "
       "or number"},
      {"Kit.Sub.Tool", nullptr, nullptr, nullptr,
       "invalid tool name: tool name Kit.Sub.Tool@0, error: tool name must only contain ASCII "
       "letters, numbers, and the dash and underscore characters"},
      {"Kit.Tool@1.0_beta", nullptr, nullptr, nullptr,
       "invalid toolkit version: toolkit version Kit.Tool@1.0_beta, error: toolkit version must "
       "only contain ASCII letters, numbers, and the characters '-.'"},
      // Non-ASCII letters fail the character rules.
      {"K\xC3\xA4t.Tool", nullptr, nullptr, nullptr,
       "invalid toolkit name: toolkit name K\xC3\xA4t.Tool@0, error: toolkit name must only "
       "contain ASCII letters and numbers"},
      // Unicode white space (no-break space) is trimmed like ASCII space.
      {"\xC2\xA0Kit.Tool\xC2\xA0", "Kit", "Tool", "", nullptr},
  };
  for (const auto& c : cases) {
    // Adds the input to a failure message, which would otherwise not tell which row failed.
    SCOPED_TRACE(c.input);
    auto got = NameFromString(c.input);
    if (c.error == nullptr) {
      // ASSERT stops the test here, because reading the fields of a failed result would not be
      // valid.
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(got->toolkit_name, c.toolkit);
      EXPECT_EQ(got->tool_name, c.tool);
      EXPECT_EQ(got->toolkit_version, c.version);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

// Callers tell errors apart by kind, not by text, and ParseName relies on it; so each kind must
// match itself and not its neighbour.
TEST(NameFromString, ErrorsKeepTheirIdentity) {
  EXPECT_TRUE(NameFromString("My-Kit.Tool").error().Is(kErrInvalidToolkitName));
  EXPECT_FALSE(NameFromString("My-Kit.Tool").error().Is(kErrInvalidToolName));
  EXPECT_TRUE(NameFromString("Kit.__").error().Is(kErrInvalidToolName));
  EXPECT_TRUE(NameFromString("Kit.Tool@1_0").error().Is(kErrInvalidToolkitVersion));
}

// Shows which error survives when both forms fail. "Kit.Bad Tool" has a faulty tool part and no
// underscore for the second reading, so the detail is dropped and the bare error is left.
// "nothing" and the empty text have no dot and reach the same error by the short path.
TEST(ParseName, Cases) {
  const ParseCase cases[] = {
      {"Docs.CreatePage@3", "Docs", "CreatePage", "3", nullptr},
      {"Docs_CreatePage", "Docs", "CreatePage", "", nullptr},
      {"Office_Docs_Create", "Office", "Docs_Create", "", nullptr},
      // Toolkit and version faults of the dotted form are returned as they are.
      {"My-Kit.Tool", nullptr, nullptr, nullptr,
       "invalid toolkit name: toolkit name My-Kit.Tool@0, error: toolkit name must only contain "
       "ASCII letters and numbers"},
      {"Kit.Tool@1_0", nullptr, nullptr, nullptr,
       "invalid toolkit version: toolkit version Kit.Tool@1_0, error: toolkit version must only "
       "contain ASCII letters, numbers, and the characters '-.'"},
      // Neither form: the bare invalid-tool-name error.
      {"Kit.Bad Tool", nullptr, nullptr, nullptr, "invalid tool name"},
      {"nothing", nullptr, nullptr, nullptr, "invalid tool name"},
      {"", nullptr, nullptr, nullptr, "invalid tool name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto got = ParseName(c.input);
    if (c.error == nullptr) {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(got->toolkit_name, c.toolkit);
      EXPECT_EQ(got->tool_name, c.tool);
      EXPECT_EQ(got->toolkit_version, c.version);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
  EXPECT_TRUE(ParseName("nothing").error().Is(kErrInvalidToolName));
}

// Later underscores belong to the tool part, and no character rules are applied.
TEST(ToToolName, SplitsAtFirstUnderscoreWithoutValidating) {
  auto n = ToToolName("Office_Docs_Create");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n->toolkit_name, "Office");
  EXPECT_EQ(n->tool_name, "Docs_Create");
  EXPECT_EQ(n->toolkit_version, "");

  // An empty toolkit is accepted here, though Validate would refuse it.
  auto odd = ToToolName("_x");
  ASSERT_TRUE(odd.ok());
  EXPECT_EQ(odd->toolkit_name, "");
  EXPECT_EQ(odd->tool_name, "x");

  // A dot is no separator in this form; without an underscore the whole text goes into the error.
  auto bad = ToToolName("Docs.CreatePage");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "invalid function name: Docs.CreatePage");
  EXPECT_TRUE(bad.error().Is(kErrInvalidFunctionName));
}

TEST(Name, WrittenForms) {
  // The tool name comes first in the braces, yet the printed form starts with the toolkit.
  Name n{"CreatePage", "Docs", ""};
  EXPECT_EQ(n.String(), "Docs.CreatePage@0");
  EXPECT_EQ(n.StringWithoutVersion(), "Docs.CreatePage");
  EXPECT_EQ(n.Key(), "docs.createpage@0");
  EXPECT_EQ(n.KeyWithoutVersion(), "docs.createpage");

  Name versioned{"Add", "Math", "1.2.0-RC"};
  EXPECT_EQ(versioned.String(), "Math.Add@1.2.0-RC");
  EXPECT_EQ(versioned.Key(), "math.add@1.2.0-rc");
  // A version of spaces alone counts as none and prints as the default.
  EXPECT_EQ((Name{"Add", "Math", "  "}).String(), "Math.Add@0");
}

TEST(Name, EqualsIgnoresCase) {
  EXPECT_TRUE((Name{"Add", "Math", "V1"}).Equals(Name{"add", "MATH", "v1"}));
  EXPECT_FALSE((Name{"Add", "Math", "1"}).Equals(Name{"Add", "Math", "2"}));
  // The two print alike as "Math.Add@0", but Equals compares the version fields as they stand.
  EXPECT_FALSE((Name{"Add", "Math", ""}).Equals(Name{"Add", "Math", "0"}));
}

// An empty version must leave no "version" key at all, not an empty string.
TEST(Name, JSONLeavesOutEmptyVersion) {
  EXPECT_EQ(SerializeJSON(json::value_from(Name{"Add", "Math", ""})),
            R"({"name":"Add","toolkit":"Math"})");
  Name n{"Add", "Math", "2"};
  std::string text = SerializeJSON(json::value_from(n));
  EXPECT_EQ(text, R"({"name":"Add","toolkit":"Math","version":"2"})");
  // Uses the defaulted ==, which respects case, so the round trip must keep each field exactly.
  EXPECT_EQ(json::value_to<Name>(json::parse(text)), n);
}

}  // namespace
}  // namespace kestro::tool
