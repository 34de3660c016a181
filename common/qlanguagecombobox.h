// Language selector that tells the user's picks apart from the window's own changes.
#pragma once

#include <QComboBox>

class QLanguageComboBox : public QComboBox
{
    Q_OBJECT

public:
    explicit QLanguageComboBox(QWidget *parent = nullptr);

    // 0: the next index change comes from the user's pick in the popup and is announced;
    // anything else: index changes are the program's own (or the wheel's) and stay silent.
    qint32 armed_state() const { return m_armed; }

signals:
    void do_language_change(int index);

private slots:
    void on_currentIndexChanged(int index);
    void on_highlighted(int index);

protected:
    void focusOutEvent(QFocusEvent *event) override;

private:
    static constexpr qint32 disarmed = 0x7FFFFFFF;
    qint32 m_armed = disarmed;
};
