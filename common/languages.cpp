#include "languages.h"

#include <QApplication>
#include <QTranslator>

namespace {

// English rows point at a file that is never built: loading it fails and leaves the
// translator empty, which shows the forms' English source texts.
const LanguageRow nodeprobe_rows[] = {
    {"English", QLocale::English, ":/ts_mirelo/en_us.qm", Qt::LeftToRight},
    {"简体中文", QLocale::Chinese, ":/ts_mirelo/zh_cn.qm", Qt::LeftToRight},
    {"العربية", QLocale::Arabic, ":/ts_mirelo/ar_sa.qm", Qt::RightToLeft},
    {"Português", QLocale::Portuguese, ":/ts_mirelo/pt_br.qm", Qt::LeftToRight},
    {"日本語", QLocale::Japanese, ":/ts_mirelo/ja_jp.qm", Qt::LeftToRight},
    {"Espanol", QLocale::Spanish, ":/ts_mirelo/es_es.qm", Qt::LeftToRight},
    {"русский", QLocale::Russian, ":/ts_mirelo/ru_ru.qm", Qt::LeftToRight},
    {"Le français", QLocale::French, ":/ts_mirelo/fr_fr.qm", Qt::LeftToRight},
    {"हिन्दी", QLocale::Hindi, ":/ts_mirelo/hi_in.qm", Qt::LeftToRight},
    {"اردو", QLocale::Urdu, ":/ts_mirelo/ur_ur.qm", Qt::RightToLeft},
    {"Deutsch", QLocale::German, ":/ts_mirelo/de_de.qm", Qt::LeftToRight},
    {"italiana", QLocale::Italian, ":/ts_mirelo/it_it.qm", Qt::LeftToRight},
    {"বাংলা ভাষারb", QLocale::Bengali, ":/ts_mirelo/bn_bd.qm", Qt::LeftToRight},
};

const LanguageRow flashpost_rows[] = {
    {"English", QLocale::English, ":/ts_mirelo/en_us.qm", Qt::LeftToRight},
    {"简体中文", QLocale::Chinese, ":/ts_mirelo/zh_cn.qm", Qt::LeftToRight},
    {"العربية", QLocale::Arabic, ":/ts_mirelo/ar_sa.qm", Qt::RightToLeft},
    {"italiana", QLocale::Italian, ":/ts_mirelo/it_it.qm", Qt::LeftToRight},
};

void apply_row(QTranslator *translator, const LanguageRow &row)
{
    // The result of load() is deliberately not examined: a missing file leaves the
    // translator empty and the source texts show, which is the English row's purpose.
    (void)translator->load(QString::fromUtf8(row.resource));
    QCoreApplication::installTranslator(translator);
    QApplication::setLayoutDirection(row.direction);
}

} // namespace

const LanguageTable nodeprobe_languages = {nodeprobe_rows, int(std::size(nodeprobe_rows))};
const LanguageTable flashpost_languages = {flashpost_rows, int(std::size(flashpost_rows))};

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

QStringList language_names(const LanguageTable &table)
{
    QStringList names;
    for (int i = 0; i < table.count; ++i)
        names << QString::fromUtf8(table.rows[i].name);
    return names;
}
