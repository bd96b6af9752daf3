#pragma once

// A data folder with `sessions.json` and transcripts, and a session index in it, for the
// tests of the session documents, reindex, search and watcher.

#include "search/session_index.hpp"
#include "search/session_indexer.hpp"
#include "support/scratch.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace quillop::search::testing {

class SessionData : public ::testing::Test {
 public:
  // A visible row with a title.
  static boost::json::object row(std::string const& id, std::string const& title);
  // One transcript line (with its line feed).
  static std::string line(std::string const& message_id, std::string const& role, std::string const& content);

 protected:
  SessionData();

  std::filesystem::path data_dir() const { return scratch_.path() / "data"; }
  std::filesystem::path sessions_dir() const { return data_dir() / "sessions"; }
  std::filesystem::path index_dir() const { return data_dir() / "search_index" / "sessions"; }
  std::filesystem::path transcript(std::string const& id) const { return sessions_dir() / (id + ".jsonl"); }

  // `sessions.json` holding `rows`.
  void write_rows(boost::json::array const& rows) const;
  void write_transcript(std::string const& id, std::string const& text) const;
  void append_transcript(std::string const& id, std::string const& text) const;

  // The open state in `index_dir()`.
  SessionIndexState& state();
  // Closes the state (so that a `SessionIndex` may open the folder).
  void close_state();

  std::uint64_t doc_count();
  // The stored documents of one session, title document first, then in document order.
  std::vector<StoredDocument> documents_of(std::string const& session_id);
  std::uint64_t offset_of(std::string const& session_id) const;

 private:
  test_support::ScratchDir scratch_;
  std::unique_ptr<SessionIndexState> state_;
};

}  // namespace quillop::search::testing
