/*
 * Compares the exact text that format_perf_trace makes of a PerfTrace: a line of key=value pairs
 * with fixed fields first and free details after them. Values are cleaned and cut on the way, so
 * that the line can still be split at blanks. The last test sends a record through emit_perf_trace
 * and reads it back from the general log.
 */
#include "log/perf_trace.hpp"

#include "support/log_capture.hpp"

#include <gtest/gtest.h>

namespace quillop::log::perf_trace {
namespace {

TEST(PerfTrace, prints_present_fields_in_their_fixed_order) {
  struct Case {
    char const* name;
    PerfTrace record;
    std::string line;
  };
  // An absent field is left out, while a present but empty one prints as "status=". Durations are
  // rounded to three decimals, so 12.3456 becomes 12.346. A blank, tab, line break, carriage
  // return or form feed each becomes one underscore, but the no-break space U+00A0 stays as it is.
  Case const cases[] = {
      {"only trace and phase", PerfTrace{.trace = PerfTraceKind::sidecar_boot, .phase = "spawn"},
       "[perf] trace=sidecar_boot phase=spawn"},
      {"every field",
       PerfTrace{.trace = PerfTraceKind::turn, .phase = "exec", .duration_ms = 12.3456, .status = "ok", .runtime = "rt",
                 .session_id = "s", .tab_id = "t", .owner_id = "o", .request_id = "r", .turn_id = "u",
                 .size_bytes = 1024, .count = 3},
       "[perf] trace=turn phase=exec durationMs=12.346 status=ok runtime=rt sessionId=s tabId=t ownerId=o "
       "requestId=r turnId=u sizeBytes=1024 count=3"},
      {"whole milliseconds keep three decimals",
       PerfTrace{.trace = PerfTraceKind::storage_io, .phase = "reindex", .duration_ms = 5.0},
       "[perf] trace=storage_io phase=reindex durationMs=5.000"},
      {"present but empty text", PerfTrace{.trace = PerfTraceKind::runtime, .phase = "detect", .status = ""},
       "[perf] trace=runtime phase=detect status="},
      {"blanks and line breaks cleaned",
       PerfTrace{.trace = PerfTraceKind::background_job, .phase = "a b\tc\nd\re\ff", .status = "x\u00A0y"},
       "[perf] trace=background_job phase=a_b_c_d_e_f status=x\u00A0y"},
      {"long status cut at 160 characters",
       PerfTrace{.trace = PerfTraceKind::turn, .phase = "p", .status = std::string(150, 's') + std::string(50, 'e')},
       "[perf] trace=turn phase=p status=" + std::string(150, 's') + std::string(10, 'e')},
      {"characters, not bytes",
       PerfTrace{.trace = PerfTraceKind::turn, .phase = [] {
         std::string text;
         // 170 characters are 340 bytes in UTF-8. The expected 160 characters are 320 bytes, so a
         // cut at 160 bytes would keep only 80 of them.
         for (int i = 0; i < 170; ++i) text += "é";
         return text;
       }()},
       [] {
         std::string text = "[perf] trace=turn phase=";
         for (int i = 0; i < 160; ++i) text += "é";
         return text;
       }()},
  };
  for (auto const& c : cases) EXPECT_EQ(format_perf_trace(c.record), c.line) << c.name;
}

TEST(PerfTrace, keeps_details_in_the_order_they_were_added) {
  std::string owned = "owned value";
  // Details behave as a list, not a map: the second "files" neither replaces the first nor moves
  // next to it. Keys are cleaned like values, so "the key" prints as the_key, and booleans print
  // as words.
  auto record = PerfTrace{.trace = PerfTraceKind::background_job, .phase = "batch"}
                    .detail("files", std::uint64_t{42})
                    .detail("port", std::uint16_t{31415})
                    .detail("cold", true)
                    .detail("warm", false)
                    .detail("the key", "a literal")
                    .detail("files", std::string_view("again"))
                    .detail("borrowed", owned)
                    .detail("taken", std::string("moved in"));
  EXPECT_EQ(format_perf_trace(record),
            "[perf] trace=background_job phase=batch detail.files=42 detail.port=31415 detail.cold=true "
            "detail.warm=false detail.the_key=a_literal detail.files=again detail.borrowed=owned_value "
            "detail.taken=moved_in");
}

TEST(PerfTrace, is_logged_at_info_level) {
  test_support::LogCapture general;
  emit_perf_trace(PerfTrace{.trace = PerfTraceKind::turn, .phase = "done"});
  auto const messages = general.lines();
  // Exactly one message per record; a second copy would fail here.
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].first, log::LogLevel::info);
  EXPECT_EQ(messages[0].second, "[perf] trace=turn phase=done");
}

}  // namespace
}  // namespace quillop::log::perf_trace
