/*
 * Supplies the test fixture with input files and with a view of what the index stored. Rows and
 * transcript lines are written as JSON below the data folder, and the index state is opened on
 * first use and then shared by the reading helpers until `close_state`. A failed read is recorded
 * as a test failure, and the helper goes on with zero or with the documents it could get.
 */
#include "session_indexer_support.hpp"

#include "json/json.hpp"

#include <algorithm>
#include <fstream>

namespace quillop::search::testing {

namespace fsys = std::filesystem;

// The transcript writers need this folder to exist. The index folder is left for the open to
// create.
SessionData::SessionData() { fsys::create_directories(sessions_dir()); }

void SessionData::write_rows(boost::json::array const& rows) const {
  test_support::write_file(data_dir() / "sessions.json", json::serialize(rows));
}

boost::json::object SessionData::row(std::string const& id, std::string const& title) {
  return boost::json::object{{"id", id}, {"title", title}, {"agentDir", "/agents/a"},
                             {"lastActiveAt", "2026-01-02T03:04:05Z"}, {"source", "desktop"},
                             {"stats", boost::json::object{{"messageCount", 2}}}};
}

// Serializing escapes line feeds inside the content, so a message stays on one line. The timestamp
// follows the id: "m1" gives "t-m1".
std::string SessionData::line(std::string const& message_id, std::string const& role, std::string const& content) {
  boost::json::object line{{"id", message_id}, {"role", role}, {"timestamp", "t-" + message_id}, {"content", content}};
  return json::serialize(line) + "\n";
}

void SessionData::write_transcript(std::string const& id, std::string const& text) const {
  test_support::write_file(transcript(id), text);
}

void SessionData::append_transcript(std::string const& id, std::string const& text) const {
  // Appends the text exactly as given, so the caller supplies the line feed and may also leave a
  // line unfinished.
  std::ofstream out(transcript(id), std::ios::binary | std::ios::app);
  out << text;
}

// A reference from here is valid until `close_state`; the next call after that opens the folder
// again.
SessionIndexState& SessionData::state() {
  if (!state_) {
    auto opened = SessionIndexState::open(index_dir());
    if (!opened) ADD_FAILURE() << opened.error();
    state_ = std::move(*opened);
  }
  return *state_;
}

void SessionData::close_state() {
  if (state_) state_->close();
  state_.reset();
}

std::uint64_t SessionData::doc_count() {
  auto searcher = state().index().searcher("test");
  if (!searcher) {
    ADD_FAILURE() << searcher.error();
    return 0;
  }
  auto count = searcher->doc_count("test");
  if (!count) ADD_FAILURE() << count.error();
  return count.value_or(0);
}

std::vector<StoredDocument> SessionData::documents_of(std::string const& session_id) {
  std::vector<StoredDocument> out;
  auto searcher = state().index().searcher("test");
  if (!searcher) {
    ADD_FAILURE() << searcher.error();
    return out;
  }
  auto ids = searcher->documents_with(session_field::session_id, session_id, "test");
  if (!ids) {
    ADD_FAILURE() << ids.error();
    return out;
  }
  for (auto const id : *ids) {
    auto doc = searcher->document(id, "test");
    if (!doc) {
      ADD_FAILURE() << doc.error();
      continue;
    }
    out.push_back(std::move(*doc));
  }
  // The partition is stable, so the order within both groups is kept: user, title, assistant
  // becomes title, user, assistant.
  std::ranges::stable_partition(out, [](StoredDocument const& doc) { return doc.text(session_field::role) == "title"; });
  return out;
}

// Reads by folder path and does not open the state, so it also works after `close_state`.
std::uint64_t SessionData::offset_of(std::string const& session_id) const {
  return session_indexer::read_session_offset(index_dir(), session_id);
}

}  // namespace quillop::search::testing
