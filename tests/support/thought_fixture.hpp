#pragma once

// A "thoughts" folder with one file of every kind a load meets: two valid thoughts (one
// with LF lines, one with CRLF lines, no "updatedAt" and a tag list that is not JSON), an
// archived one, one whose createdAt is not a number, and files the load must not read: an
// ".MD" file, an ".md.tmp" file, a file directly in "thoughts" and one in a nested folder.
// The expected answers are written out by hand.

#include <filesystem>
#include <string>

namespace quillop::test_support {

struct ThoughtFixture {
  std::filesystem::path malformed;  // the file skipped with "missing createdAt"
  // The JSON array of the active thoughts, newest first.
  std::string active_json;
  // The same with the archived thought, which is the oldest, last.
  std::string all_json;
  // The active thoughts tagged "work".
  std::string work_json;
  // The one valid thought with LF lines and its fields.
  std::string lf_id;
  std::string lf_json;
  std::string crlf_id;
  std::string archived_id;
};

// Writes the files into `thoughts` (created) and answers what a load of it gives.
ThoughtFixture write_thought_fixture(std::filesystem::path const& thoughts);

}  // namespace quillop::test_support
