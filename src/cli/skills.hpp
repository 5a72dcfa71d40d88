#pragma once

#include "skillinstall/installer.hpp"

#include <vector>

namespace qv::cli {

// The agent skill documents built into qv: quorvane/SKILL.md and quorvane-explainer/SKILL.md.
std::vector<skillinstall::SkillFile> embeddedSkills();

}  // namespace qv::cli
