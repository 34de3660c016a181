#include "cli.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>

namespace {

const char kHelpName[] = "help";

// argv is carried through the parser as Latin-1, which maps every byte to one character and
// back: the locale's decoder would replace bytes that are not valid text and so change the
// file names it was given.
QString from_arg(const char *arg) { return QString::fromLatin1(arg); }
std::string to_arg(const QString &text) { return text.toLatin1().toStdString(); }

} // namespace

CommandLine::CommandLine(const char *command, const char *usage, const char *help)
    : m_command(command), m_usage(usage), m_help(help)
{
    // Single-dash words are read letter by letter; -h is the only letter declared, so any
    // other such word fails to parse, as gxtool has always had it.
    m_parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsCompactedShortOptions);
    m_parser.setOptionsAfterPositionalArgumentsMode(QCommandLineParser::ParseAsOptions);
    m_parser.addOption(QCommandLineOption(QStringList{QStringLiteral("h"), from_arg(kHelpName)}));
    m_options[kHelpName] = Takes::nothing;
}

CommandLine &CommandLine::declare(const char *name, Takes takes)
{
    Q_ASSERT(strlen(name) > 1); // one letter would also be read as a short option
    if (takes == Takes::nothing)
        m_parser.addOption(QCommandLineOption(from_arg(name)));
    else // the value name is only used by the parser's own help text, which gxtool does not print
        m_parser.addOption(QCommandLineOption(from_arg(name), QString(), QStringLiteral("VALUE")));
    m_options[name] = takes;
    return *this;
}

CommandLine &CommandLine::flag(const char *name) { return declare(name, Takes::nothing); }

CommandLine &CommandLine::value_option(const char *name) { return declare(name, Takes::value); }

CommandLine &CommandLine::path_option(const char *name) { return declare(name, Takes::path); }

std::optional<int> CommandLine::parse(int argc, char **argv)
{
    QStringList args;
    for (int i = 0; i < argc; ++i)
        args << from_arg(argv[i]);
    const bool parsed = m_parser.parse(args);
    const bool help = parsed && m_parser.isSet(from_arg(kHelpName));
    // Qt also takes "-hh" and "--h" for help, and any word as a value; gxtool refuses them,
    // so every line is checked by its own rules too.
    const std::string mistake = first_mistake(args);
    if (!mistake.empty())
        return usage_error(mistake);
    if (!parsed)
        return usage_error(to_arg(m_parser.errorText()));
    if (help) {
        printf("%s\n%s", m_usage, m_help);
        return GXTOOL_OK;
    }
    for (const auto &[name, takes] : m_options) {
        const QString option = from_arg(name.c_str());
        if (!m_parser.isSet(option))
            continue;
        m_given.push_back(name);
        if (takes == Takes::nothing)
            continue;
        for (const QString &value : m_parser.values(option))
            m_all_values[name].push_back(to_arg(value));
        m_values[name] = m_all_values[name].back(); // the last one given
    }
    for (const QString &arg : m_parser.positionalArguments())
        m_positional.push_back(to_arg(arg));
    return std::nullopt;
}

// The parser words its mistakes its own way and goes on past them, so it cannot say which
// argument was wrong first. gxtool names the first wrong argument as it was typed; the line
// is walked once more with the parser's rules (long names, a value option takes the next
// argument, "--" ends options) and gxtool's own (no value begins with "--") to find it.
// Empty when there is none.
std::string CommandLine::first_mistake(const QStringList &args) const
{
    for (int i = 1; i < args.size(); ++i) {
        const QString &arg = args[i];
        if (arg == QLatin1String("--"))
            break;
        if (arg.size() < 2 || !arg.startsWith(QLatin1Char('-')) || arg == QLatin1String("-h"))
            continue;
        if (!arg.startsWith(QLatin1String("--")))
            return "unknown option " + to_arg(arg);
        const int eq = arg.indexOf(QLatin1Char('='));
        const std::string name = to_arg(arg.mid(2, eq < 0 ? -1 : eq - 2));
        const auto known = m_options.find(name);
        if (known == m_options.end() || (known->second == Takes::nothing && eq >= 0))
            return "unknown option " + to_arg(arg);
        if (known->second == Takes::nothing)
            continue;
        if (eq < 0 && i + 1 == args.size())
            return "option --" + name + " needs a value";
        const std::string value = to_arg(eq < 0 ? args[++i] : arg.mid(eq + 1));
        if (value.compare(0, 2, "--") != 0)
            continue;
        if (known->second == Takes::path)
            return "--" + name + " needs a file, not " + value + "; write ./" + value +
                   " to mean a file of that name";
        return "--" + name + " needs a value, not " + value;
    }
    return std::string();
}

bool CommandLine::has(const char *name) const
{
    return std::find(m_given.begin(), m_given.end(), name) != m_given.end();
}

const std::string *CommandLine::value(const char *name) const
{
    const auto it = m_values.find(name);
    return it == m_values.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandLine::values(const char *name) const
{
    const auto it = m_all_values.find(name);
    return it == m_all_values.end() ? std::vector<std::string>() : it->second;
}

int CommandLine::fail(const std::string &message) const
{
    fprintf(stderr, "gxtool %s: %s\n", m_command, message.c_str());
    return GXTOOL_FAILED;
}

int CommandLine::usage_error(const std::string &message) const
{
    fprintf(stderr, "gxtool %s: %s\n%s\nTry 'gxtool %s --help'.\n", m_command, message.c_str(), m_usage,
            m_command);
    return GXTOOL_USAGE;
}

bool number_in_range(const std::string &text, int low, int high, int *value)
{
    char *end = nullptr;
    errno = 0;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0 || v < low || v > high)
        return false;
    *value = int(v);
    return true;
}
