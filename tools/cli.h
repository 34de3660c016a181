// Command-line parsing and reporting shared by gxtool's commands.
#pragma once

#include <map>
#include <string>
#include <vector>

// gxtool's exit statuses.
enum gxtool_status : int {
    GXTOOL_OK = 0,      // the command did its job
    GXTOOL_FAILED = 1,  // it could not (bad file, key, container, ...)
    GXTOOL_USAGE = 2,   // the command line was wrong
};

struct command_args {
    std::map<std::string, std::string> values; // options with a value: --key FILE
    std::vector<std::string> flags;            // options without one: --force
    std::vector<std::string> positional;
    bool help = false;                          // -h or --help was given

    bool has(const std::string &flag) const;
    const std::string *value(const std::string &option) const;
};

// Parses the arguments after a command's name (argv[0]). Options in `value_options` take a
// value (--key FILE or --key=FILE), those in `flag_options` none; -h and --help ask for
// help; "--" ends the options. On a mistake returns false with the reason in *error.
bool parse_command_args(int argc, char **argv, const std::vector<std::string> &value_options,
                        const std::vector<std::string> &flag_options, command_args *args,
                        std::string *error);

// "gxtool <command>: <message>" on standard error; returns GXTOOL_FAILED.
int command_fail(const char *command, const std::string &message);
// The same followed by the command's usage line; returns GXTOOL_USAGE.
int command_usage_error(const char *command, const std::string &message, const char *usage);
