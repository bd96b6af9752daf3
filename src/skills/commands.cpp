/*
 * Joins two groups of commands into one list, system skill commands first, then slash commands,
 * keeping the order within each group.
 */
#include "skills/commands.hpp"

#include "skills/slash_commands.hpp"
#include "skills/system_skill_commands.hpp"

namespace quillop::skills {

std::vector<framework::Command> commands() {
  std::vector<framework::Command> all;
  for (auto&& part : std::initializer_list<std::vector<framework::Command>>{
           system_skill_commands(),
           slash_commands(),
       })
    all.insert(all.end(), part.begin(), part.end());
  return all;
}

}  // namespace quillop::skills
