#pragma once

namespace kirvo::lifecycle {

// The process entry: parses the command line, picks the run mode and returns the exit status.
int main_entry(int argc, char** argv);

}  // namespace kirvo::lifecycle
