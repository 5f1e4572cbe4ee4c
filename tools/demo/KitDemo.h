#pragma once

#include <string>

// Renders the view kit's sample window to a PNG at path and says where;
// returns the process exit code.
int RunKitDemo(const std::string& path);

// Renders the kit's form (fields and a text area typed into through the
// keyboard) to a PNG at path, printing what each input holds; returns the
// process exit code.
int RunKitFormDemo(const std::string& path);
