#include "cli/options.h"

#include <gtest/gtest.h>

TEST(ClosestName, SuggestsOnlyANameWithinAFewEdits) {
  const std::vector<std::string> names = {"apply", "inspect", "verify", "digest",
                                          "build", "embed", "help"};
  struct Case {
    const char* typed;
    const char* closest;  // "" for none
  } cases[] = {
      {"aply", "apply"},      // a letter left out
      {"applyy", "apply"},    // one too many
      {"inpsect", "inspect"}, // two letters swapped
      {"verfy", "verify"},
      {"biuld", "build"},
      {"hlep", "help"},
      {"emb", ""},            // a prefix three letters short is no slip
      {"xyz", ""},
      {"ls", ""},
      {"digets", "digest"},
      {"bulk", ""},           // two edits from build: too many for four letters
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ClosestName(c.typed, names), c.closest) << c.typed;
  }
  EXPECT_EQ(DidYouMean("instal-dir", {"package", "install-dir"}, "--"),
            "; did you mean '--install-dir'?");
  EXPECT_EQ(DidYouMean("frobnicate", {"package", "install-dir"}, "--"), "");
}
