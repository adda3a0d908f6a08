/*
 * Presents local strings as a writable, null-terminated argv, so the parser can reorder and
 * advance it as it would a real command line.
 */
#include "parse_helpers.h"

#include <getopt.h>

namespace unit {

std::vector<std::string> parse(const std::vector<std::string>& args, cmdln_option* table) {
    std::vector<std::string> text{"prog"};
    text.insert(text.end(), args.begin(), args.end());
    std::vector<char*> ptrs;
    for (auto& s : text) ptrs.push_back(s.data());
    ptrs.push_back(nullptr);
    int argc = static_cast<int>(text.size());
    char** argv = ptrs.data();
    // With 0 instead of 1, glibc's getopt reinitialises fully and forgets any half-read option
    // cluster.
    optind = 0;
    parseargs(&argc, &argv, table);
    std::vector<std::string> rest(argv, argv + argc);
    for (auto& s : text) s.assign(s.size(), 'X');
    return rest;
}

}  // namespace unit
