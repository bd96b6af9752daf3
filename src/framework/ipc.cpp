/*
 * Lets one answer through per call: the resolve and reject forms each build an `Answer` and pass
 * it to `answer`, where a flag shared by all copies of the resolver admits the first.
 */
#include "framework/ipc.hpp"

#include <atomic>

namespace quillop::framework {

struct Resolver::Shot {
  explicit Shot(Deliver deliver) : deliver(std::move(deliver)) {}
  Shot(Shot const&) = delete;
  Shot& operator=(Shot const&) = delete;
  ~Shot() {
    // Runs when the last copy of the resolver goes.
    if (!answered.exchange(true)) deliver(Answer{.ok = false, .value = boost::json::value("command dropped its answer")});
  }

  Deliver deliver;
  std::atomic<bool> answered = false;
};

Resolver::Resolver(Deliver deliver) : shot_(std::make_shared<Shot>(std::move(deliver))) {}

void Resolver::resolve(boost::json::value result) const { answer(Answer{.ok = true, .value = std::move(result)}); }

void Resolver::resolve_bytes(RawBytes bytes) const {
  answer(Answer{.ok = true, .value = nullptr, .bytes = std::move(bytes)});
}

void Resolver::resolve_text(json::WrittenJson text) const {
  answer(Answer{.ok = true, .value = nullptr, .bytes = std::nullopt, .text = std::move(text)});
}

void Resolver::reject(boost::json::value error) const { answer(Answer{.ok = false, .value = std::move(error)}); }

void Resolver::answer(Answer answer) const {
  // Test and set are one atomic step, so of two threads answering at once just one delivers.
  if (shot_->answered.exchange(true)) return;
  shot_->deliver(std::move(answer));
}

}  // namespace quillop::framework
