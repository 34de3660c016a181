#include "cli.h"

#include <algorithm>
#include <cstdio>

bool command_args::has(const std::string &flag) const
{
    return std::find(flags.begin(), flags.end(), flag) != flags.end();
}

const std::string *command_args::value(const std::string &option) const
{
    const auto it = values.find(option);
    return it == values.end() ? nullptr : &it->second;
}

bool parse_command_args(int argc, char **argv, const std::vector<std::string> &value_options,
                        const std::vector<std::string> &flag_options, command_args *args,
                        std::string *error)
{
    const auto known = [](const std::vector<std::string> &list, const std::string &name) {
        return std::find(list.begin(), list.end(), name) != list.end();
    };
    bool options_done = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (options_done || arg.size() < 2 || arg[0] != '-') {
            args->positional.push_back(arg);
        } else if (arg == "--") {
            options_done = true;
        } else if (arg == "-h" || arg == "--help") {
            args->help = true;
        } else {
            const size_t eq = arg.find('=');
            const std::string name = arg.substr(0, eq);
            if (known(value_options, name)) {
                if (eq != std::string::npos) {
                    args->values[name] = arg.substr(eq + 1);
                } else if (i + 1 < argc) {
                    args->values[name] = argv[++i];
                } else {
                    *error = "option " + name + " needs a value";
                    return false;
                }
            } else if (known(flag_options, name) && eq == std::string::npos) {
                args->flags.push_back(name);
            } else {
                *error = "unknown option " + arg;
                return false;
            }
        }
    }
    return true;
}

int command_fail(const char *command, const std::string &message)
{
    fprintf(stderr, "gxtool %s: %s\n", command, message.c_str());
    return GXTOOL_FAILED;
}

int command_usage_error(const char *command, const std::string &message, const char *usage)
{
    fprintf(stderr, "gxtool %s: %s\n%s\nTry 'gxtool %s --help'.\n", command, message.c_str(),
            usage, command);
    return GXTOOL_USAGE;
}
