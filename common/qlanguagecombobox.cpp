#include "qlanguagecombobox.h"

QLanguageComboBox::QLanguageComboBox(QWidget *parent) : QComboBox(parent)
{
    connect(this, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            &QLanguageComboBox::on_currentIndexChanged);
    connect(this, QOverload<int>::of(&QComboBox::highlighted), this, &QLanguageComboBox::on_highlighted);
}

void QLanguageComboBox::on_highlighted(int)
{
    // Only moving through the popup arms the box, so the wheel and the arrow keys on the
    // closed box, and the window's clear/refill/select, never switch the language.
    m_armed = 0;
}

void QLanguageComboBox::on_currentIndexChanged(int index)
{
    if (m_armed != 0)
        return;
    // Disarm before emitting: the receiver refills this box, and those changes must not
    // be announced as further picks.
    m_armed = 1;
    emit do_language_change(index);
}

void QLanguageComboBox::focusOutEvent(QFocusEvent *event)
{
    QComboBox::focusOutEvent(event);
    m_armed = disarmed;
}
