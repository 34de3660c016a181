// The language box announces exactly the user's picks made through its popup.
#include "qlanguagecombobox.h"

#include <QAbstractItemView>
#include <QSignalSpy>
#include <QtTest>

// Each test gets its own shown and focused box from init(), with row 0 selected. Picks go through
// pick_through_popup(), whose checks return only from the helper when they fail, so the test body
// still runs on.
class TestLanguageComboBox : public QObject
{
    Q_OBJECT

    QLanguageComboBox *box = nullptr;

    // Highlights the rows below the current one in the open popup, then picks the last.
    void pick_through_popup(int steps_down)
    {
        box->showPopup();
        QTRY_VERIFY(box->view()->isVisible());
        for (int i = 0; i < steps_down; ++i)
            QTest::keyClick(box->view(), Qt::Key_Down);
        // No key press moves the highlight in this case, so the signal is emitted by hand to arm
        // the box.
        if (steps_down == 0) // highlight the current row without moving
            emit box->highlighted(box->currentIndex());
        QTest::keyClick(box->view(), Qt::Key_Return);
        QTRY_VERIFY(!box->view()->isVisible());
    }

private slots:
    void init()
    {
        box = new QLanguageComboBox;
        box->addItems({"English", "简体中文", "العربية", "italiana"});
        box->show();
        box->setFocus();
        QVERIFY(QTest::qWaitForWindowExposed(box));
    }
    void cleanup() { delete box; }

    void starts_disarmed() { QCOMPARE(box->armed_state(), qint32(0x7FFFFFFF)); }

    void popup_pick_emits_once_and_refill_stays_silent()
    {
        QSignalSpy spy(box, &QLanguageComboBox::do_language_change);
        // What a window does on the announcement: clear, refill, select. None of it may
        // come back as a further announcement.
        connect(box, &QLanguageComboBox::do_language_change, box, [this](int index) {
            // These calls move the current index from 2 to -1, then 0, then back to 2. A box still
            // armed here would announce again and call this slot again.
            box->clear();
            box->addItems({"English", "简体中文", "العربية", "italiana"});
            box->setCurrentIndex(index);
        });
        pick_through_popup(2);
        QCOMPARE(spy.count(), 1);
        QCOMPARE(spy.at(0).at(0).toInt(), 2);
        QCOMPARE(box->currentIndex(), 2);
    }

    void closed_box_keys_and_wheel_stay_silent()
    {
        QSignalSpy spy(box, &QLanguageComboBox::do_language_change);
        QTest::keyClick(box, Qt::Key_Down);
        QCOMPARE(box->currentIndex(), 1);
        // A vertical angle of -120 is one wheel notch downwards, which takes the closed box from
        // row 1 to row 2.
        QWheelEvent wheel(QPointF(5, 5), box->mapToGlobal(QPoint(5, 5)), QPoint(), QPoint(0, -120),
                          Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(box, &wheel);
        QCOMPARE(box->currentIndex(), 2);
        QCOMPARE(spy.count(), 0);
    }

    void picking_the_current_row_arms_for_the_next_pick()
    {
        QSignalSpy spy(box, &QLanguageComboBox::do_language_change);
        pick_through_popup(0);
        QCOMPARE(spy.count(), 0);
        // Return on the current row changes no index, so nothing is announced, yet the highlight
        // leaves the box armed.
        QCOMPARE(box->armed_state(), 0);
        pick_through_popup(3);
        QCOMPARE(spy.count(), 1);
        QCOMPARE(spy.at(0).at(0).toInt(), 3);
    }

    void losing_focus_disarms()
    {
        // Row 1 is highlighted but the state reads 0, so the armed value is not the row number.
        emit box->highlighted(1);
        QCOMPARE(box->armed_state(), 0);
        QFocusEvent out(QEvent::FocusOut, Qt::TabFocusReason);
        QApplication::sendEvent(box, &out);
        QCOMPARE(box->armed_state(), qint32(0x7FFFFFFF));
        QSignalSpy spy(box, &QLanguageComboBox::do_language_change);
        // The index really changes here, from 0 to 3, so silence comes from the disarmed state.
        box->setCurrentIndex(3);
        QCOMPARE(spy.count(), 0);
    }
};

QTEST_MAIN(TestLanguageComboBox)
#include "tst_languagecombobox.moc"
