#pragma once

// Files only their user may read (0600), written whole in one go: what a
// crashed process leaves for the next run to report.

#include <string>

namespace vko::platform {

// Replaces the file's content with the text, making it when missing. A
// symbolic link at the path is not followed: the name is fixed, so one put
// there by somebody else would take the text elsewhere. False when the file
// cannot be opened; a write that fails half-way leaves what it wrote.
bool write_private_file(const std::string &path, const char *text);

// Makes a new file of the name, whose last six characters "XXXXXX" become
// unique ones (mkstemp's rule), and writes the text to it. False, and no
// file, when none could be made; true once it is made, whatever the write.
bool write_new_private_file(std::string &name, const char *text);

} // namespace vko::platform
