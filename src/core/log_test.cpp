/*
 * Checks how derived loggers merge attributes, reading the lines back from a capturing sink.
 */
#include "core/log.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/log_capture.h"

namespace kestro::core {
namespace {

TEST(Logger, WithReplacesAnAttributeOfTheSameKey) {
  // All three loggers share this sink, so Lines() returns their messages in call order.
  auto sink = std::make_shared<testing::CaptureSink>();
  Logger parent = Logger(sink).With({{"component", "localcoord"}, {"instance", 1}});
  Logger child = parent.With({{"component", "localcoord.LocalCoordinator"}, {"id", "a"}});
  // One call sets id twice: b replaces the child's a, then c replaces b, so the line ends with a
  // single id=c.
  Logger twice = child.With({{"id", "b"}, {"id", "c"}});

  parent.Info("parent");
  child.Info("child");
  twice.Info("twice");

  // The replaced key keeps its place; the parent is left as it was.
  EXPECT_EQ(sink->Lines(), (std::vector<std::string>{
                               "parent component=localcoord instance=1",
                               "child component=localcoord.LocalCoordinator instance=1 id=a",
                               "twice component=localcoord.LocalCoordinator instance=1 id=c",
                           }));
}

}  // namespace
}  // namespace kestro::core
