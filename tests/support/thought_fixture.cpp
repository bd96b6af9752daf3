#include "support/thought_fixture.hpp"

#include <fstream>

namespace quillop::test_support {

namespace {

void put(std::filesystem::path const& path, std::string const& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string valid_file(std::string const& id) {
  return "---\nid: " + id +
         "\ncreatedAt: 1700000000000\nupdatedAt: 1700000000000\ntags: []\nimages: "
         "[]\nconvertedTaskIds: []\n---\n\n"
         "must not load\n";
}

}  // namespace

ThoughtFixture write_thought_fixture(std::filesystem::path const& thoughts) {
  std::string const lf = "0a1b2c3d-0000-4000-8000-00000000000a";
  std::string const crlf = "0a1b2c3d-0000-4000-8000-00000000000b";
  std::string const archived = "0a1b2c3d-0000-4000-8000-00000000000c";
  std::string const malformed = "0a1b2c3d-0000-4000-8000-00000000000d";

  put(thoughts / "2023-11" / (lf + ".md"),
      "---\nid: " + lf +
          "\ncreatedAt: 1700000000000\nupdatedAt: 1700000000500\ntags: [\"work\",\"idea\"]\n"
          "images: [\"img/a.png\"]\nconvertedTaskIds: [\"t-1\"]\n---\n\nPlan the #work week, then "
          "the #idea\n");
  put(thoughts / "2023-11" / (crlf + ".md"),
      "---\r\nid: " + crlf +
          "\r\ncreatedAt: 1700000100000\r\ntags: [Home, \"errand\"]\r\nimages: "
          "[]\r\nconvertedTaskIds: []\r\n"
          "---\r\n\r\nBuy milk #Home\r\nand bread  \r\n");
  put(thoughts / "2023-07" / (archived + ".md"),
      "---\nid: " + archived +
          "\ncreatedAt: 1690000000000\nupdatedAt: 1690000000000\ntags: [\"work\"]\nimages: []\n"
          "convertedTaskIds: []\narchived: true\n---\n\nOld #work note\n");
  put(thoughts / "2023-12" / (malformed + ".md"),
      "---\nid: " + malformed + "\ncreatedAt: 1701000000000x\ntags: []\n---\n\nbad time\n");
  put(thoughts / "2023-12" / "0a1b2c3d-0000-4000-8000-00000000000e.MD",
      valid_file("0a1b2c3d-0000-4000-8000-00000000000e"));
  put(thoughts / "2023-12" / "0a1b2c3d-0000-4000-8000-00000000000f.md.tmp",
      valid_file("0a1b2c3d-0000-4000-8000-00000000000f"));
  put(thoughts / "0a1b2c3d-0000-4000-8000-000000000010.md",
      valid_file("0a1b2c3d-0000-4000-8000-000000000010"));
  put(thoughts / "2023-12" / "deeper" / "0a1b2c3d-0000-4000-8000-000000000011.md",
      valid_file("0a1b2c3d-0000-4000-8000-000000000011"));

  std::string const lf_json =
      R"({"id":")" + lf +
      R"(","content":"Plan the #work week, then the #idea","tags":["work","idea"],"images":["img/a.png"],)"
      R"("createdAt":1700000000000,"updatedAt":1700000000500,"convertedTaskIds":["t-1"]})";
  std::string const crlf_json =
      R"({"id":")" + crlf +
      R"(","content":"Buy milk #Home\r\nand bread","tags":["Home","errand"],"images":[],)"
      R"("createdAt":1700000100000,"updatedAt":1700000100000,"convertedTaskIds":[]})";
  std::string const archived_json =
      R"({"id":")" + archived +
      R"(","content":"Old #work note","tags":["work"],"images":[],)"
      R"("createdAt":1690000000000,"updatedAt":1690000000000,"convertedTaskIds":[],"archived":true})";
  return ThoughtFixture{
      .malformed = thoughts / "2023-12" / (malformed + ".md"),
      .active_json = "[" + crlf_json + "," + lf_json + "]",
      .all_json = "[" + crlf_json + "," + lf_json + "," + archived_json + "]",
      .work_json = "[" + lf_json + "]",
      .lf_id = lf,
      .lf_json = lf_json,
      .crlf_id = crlf,
      .archived_id = archived,
  };
}

}  // namespace quillop::test_support
