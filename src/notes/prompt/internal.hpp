// Pieces shared by the files of the prompt assembly; not part of its public interface.
#pragma once

#include <string_view>

#include "note_templates/note_templates.hpp"

namespace tess::prompt_internal {

const Field* first_field_with_role(const NoteTemplate& note_template, FieldRole role);

// The field that receives the goals sentence: the first field with the id "goal", else the first
// assessment field; none when the template has neither.
const Field* goal_field(const NoteTemplate& note_template);

// The label of the first assessment field, else "Assessment".
std::string_view assessment_label(const NoteTemplate& note_template);

}  // namespace tess::prompt_internal
