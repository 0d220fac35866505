#include "main/start_report.h"

#include <utility>

namespace pw {
namespace {

// The words that open each line; a tab separates the fields.
constexpr std::string_view kListenerFailed = "listen-failed";
constexpr std::string_view kServing = "serving";
constexpr std::string_view kFailed = "failed";

// A field on one line: a tab or a line break in an error's text would end
// the field or the line early.
std::string field(std::string text) {
  for (char& c : text) {
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

std::optional<StartEvent> parse(std::string_view line) {
  auto next = [&line]() {
    size_t tab = line.find('\t');
    std::string_view word = line.substr(0, tab);
    line = tab == std::string_view::npos ? std::string_view() : line.substr(tab + 1);
    return std::string(word);
  };
  const std::string word = next();
  if (word == kServing) return StartEvent{StartEvent::Kind::kServing, "", ""};
  if (word == kFailed) return StartEvent{StartEvent::Kind::kFailed, "", std::string(line)};
  if (word == kListenerFailed) {
    std::string host = next();
    return StartEvent{StartEvent::Kind::kListenerFailed, std::move(host), std::string(line)};
  }
  return std::nullopt;  // a word of a later version: not for this start
}

}  // namespace

void StartReport::listenerFailed(const std::string& host, const Error& err) {
  send(std::string(kListenerFailed) + "\t" + field(host) + "\t" + field(err.text()));
}

void StartReport::serving() {
  send(std::string(kServing));
  channel_.reset();
}

void StartReport::finished(const Error& err) {
  if (err) send(std::string(kFailed) + "\t" + field(err.text()));
  channel_.reset();
}

void StartReport::send(std::string line) {
  if (channel_) channel_->write(line + "\n");
}

std::vector<StartEvent> StartEventReader::add(std::string_view bytes) {
  pending_.append(bytes);
  std::vector<StartEvent> events;
  size_t start = 0;
  for (size_t end; (end = pending_.find('\n', start)) != std::string::npos; start = end + 1) {
    if (auto event = parse(std::string_view(pending_).substr(start, end - start))) events.push_back(*event);
  }
  pending_.erase(0, start);
  return events;
}

}  // namespace pw
