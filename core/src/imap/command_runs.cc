// Command runs whose answers the backend collects.

#include "backend_parts.h"

namespace wrenbox_core::imap {

// Runs a command and gathers its untagged answers, whole or reduced to search numbers, and finds a
// response code among answers so gathered.
Result<Completed> run_collecting(Connection& connection, const Command& command) {
  Completed out;
  auto done = connection.run(command, [&](UntaggedResponse&& response) -> Status {
    out.untagged.push_back(std::move(response));
    return {};
  });
  // A refused command returns only its error; untagged responses collected until then are dropped.
  if (!done) return std::unexpected(done.error());
  out.tagged = std::move(*done);
  return out;
}

Result<std::vector<uint64_t>> run_search(Connection& connection, const Command& command) {
  auto responses = connection.run(command);
  if (!responses) return std::unexpected(responses.error());
  std::vector<uint64_t> numbers;
  // Numbers from several SEARCH responses are joined in arrival order: 3 5, then 9, gives 3, 5, 9.
  // No such response gives an empty list, not an error.
  for (const auto& response : *responses)
    if (auto* search = std::get_if<SearchData>(&response.data))
      numbers.insert(numbers.end(), search->numbers.begin(), search->numbers.end());
  return numbers;
}

// The returned pointer points into completed, so it must not outlive it.
const ResponseCode* find_code(const Completed& completed, std::string_view name) {
  if (completed.tagged.code && completed.tagged.code->name == name) return &*completed.tagged.code;
  for (const auto& response : completed.untagged)
    if (auto* status = std::get_if<StatusText>(&response.data); status && status->code && status->code->name == name)
      return &*status->code;
  return nullptr;
}

}  // namespace wrenbox_core::imap
