// Command-line parsing and reporting shared by gxtool's commands.
#pragma once

#include <QCommandLineParser>

#include <map>
#include <optional>
#include <string>
#include <vector>

// gxtool's exit statuses.
enum gxtool_status : int {
    GXTOOL_OK = 0,     // the command did its job
    GXTOOL_FAILED = 1, // it could not (bad file, key, container, ...)
    GXTOOL_USAGE = 2,  // the command line was wrong
};

// A whole decimal number from `low` to `high` (an option's value); false otherwise, and
// *value is left alone.
bool number_in_range(const std::string &text, int low, int high, int *value);

// One command's command line: the command declares its options, parses, then reads what
// was given.
//
//     CommandLine cl("pack", kUsage, kHelp);
//     cl.value_option("key").value_option("hlen").flag("force");
//     if (const std::optional<int> done = cl.parse(argc, argv))
//         return *done;                                  // help shown or mistake reported
//     if (const std::string *key = cl.value("key")) ...
//
// Options are long only, named without their dashes: --name, --name VALUE or --name=VALUE.
// -h and --help print the usage line and the help text; "--" ends the options; a lone "-"
// is an argument; any other word starting with a single dash is a mistake. No value begins
// with "--": an option whose value is missing (an empty shell variable) would otherwise take
// the next option as its value, and that option would be lost; a file of such a name is
// given as ./--name.
//
// The parser needs no QCoreApplication. Values and arguments come back byte for byte as
// given, whatever the locale, so file names that are not valid text still work.
class CommandLine
{
public:
    // The three texts must outlive the object (string literals in practice). `usage` is the
    // "usage: gxtool <command> ..." line(s), `help` what --help prints after them.
    CommandLine(const char *command, const char *usage, const char *help);

    CommandLine &flag(const char *name);         // --name
    CommandLine &value_option(const char *name); // --name VALUE or --name=VALUE
    CommandLine &path_option(const char *name);  // --name FILE: a value that names a file or folder

    // Parses argv[1..argc-1] (argv[0] is the command's name). Returns nothing when the
    // command should go on; otherwise the exit status after printing the help (GXTOOL_OK)
    // or reporting the mistake with the usage line (GXTOOL_USAGE).
    std::optional<int> parse(int argc, char **argv);

    bool has(const char *name) const;                        // the option was given
    const std::string *value(const char *name) const;        // its last value; null when not given
    std::vector<std::string> values(const char *name) const; // every value, in order given
    const std::vector<std::string> &positional() const { return m_positional; }

    // "gxtool <command>: <message>" on standard error; returns GXTOOL_FAILED.
    int fail(const std::string &message) const;
    // The same followed by the usage line and where to find help; returns GXTOOL_USAGE.
    int usage_error(const std::string &message) const;

private:
    std::string first_mistake(const QStringList &args) const; // empty when there is none

    const char *m_command;
    const char *m_usage;
    const char *m_help;
    QCommandLineParser m_parser;
    enum class Takes { nothing, value, path };
    CommandLine &declare(const char *name, Takes takes);

    std::map<std::string, Takes> m_options; // every declared option
    std::map<std::string, std::string> m_values;
    std::map<std::string, std::vector<std::string>> m_all_values;
    std::vector<std::string> m_given;
    std::vector<std::string> m_positional;
};
