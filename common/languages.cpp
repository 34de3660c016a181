#include "languages.h"

#include <QApplication>
#include <QComboBox>
#include <QTranslator>

// The tables come from the one list of languages. English rows point at a file that is
// never built: loading it fails and leaves the translator empty, which shows the forms'
// English source texts.
#include "language_rows.inc"

namespace {

void apply_row(QTranslator *translator, const LanguageRow &row)
{
    // The result of load() is deliberately not examined: a missing file leaves the
    // translator empty and the source texts show, which is the English row's purpose.
    (void)translator->load(QString::fromUtf8(row.resource));
    QCoreApplication::installTranslator(translator);
    QApplication::setLayoutDirection(row.direction);
}

} // namespace

int language_initial(QTranslator *translator, const LanguageTable &table)
{
    const QLocale::Language system = QLocale().language();
    int index = 0;
    for (int i = 0; i < table.count; ++i) {
        if (table.rows[i].language == system) {
            index = i;
            break;
        }
    }
    apply_row(translator, table.rows[index]);
    return index;
}

void language_switch(QTranslator *translator, int index, const LanguageTable &table)
{
    if (index < 0 || index >= table.count)
        return;
    QCoreApplication::removeTranslator(translator);
    apply_row(translator, table.rows[index]);
}

WindowLanguage::WindowLanguage(QObject *window, const LanguageTable &table)
    : m_translator(new QTranslator(window)), m_table(table), m_index(language_initial(m_translator, table))
{}

void WindowLanguage::fill(QComboBox *box) const
{
    box->clear();
    box->addItems(language_names(m_table));
    box->setCurrentIndex(m_index);
}

bool WindowLanguage::switch_to(int index)
{
    if (index < 0 || index >= m_table.count)
        return false;
    language_switch(m_translator, index, m_table);
    m_index = index;
    return true;
}

QStringList language_names(const LanguageTable &table)
{
    QStringList names;
    for (int i = 0; i < table.count; ++i)
        names << QString::fromUtf8(table.rows[i].name);
    return names;
}
