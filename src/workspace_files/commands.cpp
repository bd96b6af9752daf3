#include "workspace_files/commands.hpp"

#include "workspace_files/io_commands.hpp"

namespace quillop::workspace_files {

std::vector<framework::Command> commands() {
  std::vector<framework::Command> all;
  for (auto&& part : std::initializer_list<std::vector<framework::Command>>{io_commands()})
    all.insert(all.end(), part.begin(), part.end());
  return all;
}

}  // namespace quillop::workspace_files
