// Language tables of the two programs and the routines a main window uses to pick,
// switch and list its languages. The row's position in a table is the language index
// used everywhere (combo box item, start-up choice, switching).
#pragma once

#include <QLocale>
#include <QStringList>

class QTranslator;

struct LanguageRow {
    const char *name;           // shown in the language box, UTF-8, in its own script
    QLocale::Language language; // system language that selects this row at start-up
    const char *resource;       // compiled translation; English has none on purpose
    Qt::LayoutDirection direction;
};

struct LanguageTable {
    const LanguageRow *rows;
    int count;
};

extern const LanguageTable flashpost_languages;
extern const LanguageTable nodeprobe_languages;

// Picks the row of the default locale's language (English when the table has none),
// loads and installs its translation in `translator`, sets the application's layout
// direction and returns the row's index.
int language_initial(QTranslator *translator, const LanguageTable &table);

// Re-installs `translator` with the translation of row `index` and sets the layout
// direction. An index outside the table is ignored.
void language_switch(QTranslator *translator, int index, const LanguageTable &table);

QStringList language_names(const LanguageTable &table);

class QComboBox;
class QObject;

// A main window's language: the translator (a child of the window) with the start-up
// language installed, and the switch to the language the user picks in the window's box.
// Make it before the form is built, so the form comes up translated.
class WindowLanguage
{
public:
    WindowLanguage(QObject *window, const LanguageTable &table);

    QTranslator *translator() const { return m_translator; }
    int index() const { return m_index; }

    // The names, with the current language selected. Call it while the box is not armed
    // (before it is shown, or from the switch), so it is not taken for the user's pick.
    void fill(QComboBox *box) const;
    // Installs language `index`; false (and nothing changes) outside the table. The window
    // then re-applies its texts and fills its box again.
    bool switch_to(int index);

private:
    QTranslator *m_translator;
    const LanguageTable &m_table;
    int m_index;
};
