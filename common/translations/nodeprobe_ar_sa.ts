<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="ar_SA">
<context>
    <name>Widget</name>
    <message>
        <source>Mirelo nodeprobe tool</source>
        <translation>أداة Mirelo nodeprobe</translation>
    </message>
    <message>
        <source>Language</source>
        <translation>اللغة</translation>
    </message>
    <message>
        <source>Version</source>
        <translation>الإصدار</translation>
    </message>
    <message>
        <source>Support:</source>
        <translation>الدعم:</translation>
    </message>
    <message>
        <source>1 Select the right network card.
2 Close Firewall!</source>
        <translation>1 اختر بطاقة الشبكة الصحيحة.
2 أغلق الجدار الناري!</translation>
    </message>
    <message>
        <source>Search Device</source>
        <translation>البحث عن الأجهزة</translation>
    </message>
    <message>
        <source>IP</source>
        <translation>عنوان IP</translation>
    </message>
    <message>
        <source>Info</source>
        <translation>معلومات</translation>
    </message>
    <message>
        <source>model</source>
        <translation>الطراز</translation>
    </message>
    <message>
        <source>hw_ver</source>
        <translation>إصدار العتاد</translation>
    </message>
    <message>
        <source>sn</source>
        <translation>الرقم التسلسلي</translation>
    </message>
    <message>
        <source>sw_ver</source>
        <translation>إصدار البرنامج</translation>
    </message>
    <message>
        <source>Ethernet Static IP</source>
        <translation>عنوان IP ثابت لشبكة إيثرنت</translation>
    </message>
    <message>
        <source>192.168.1.100</source>
        <translation>192.168.1.100</translation>
    </message>
    <message>
        <source>Netmask</source>
        <translation>قناع الشبكة</translation>
    </message>
    <message>
        <source>255.255.255.0</source>
        <translation>255.255.255.0</translation>
    </message>
    <message>
        <source>Gateway</source>
        <translation>البوابة</translation>
    </message>
    <message>
        <source>192.168.1.1</source>
        <translation>192.168.1.1</translation>
    </message>
    <message>
        <source>DNS</source>
        <translation>خادم DNS</translation>
    </message>
    <message>
        <source>Read IP</source>
        <translation>قراءة IP</translation>
    </message>
    <message>
        <source>Write IP</source>
        <translation>كتابة IP</translation>
    </message>
    <message>
        <source>Unknown Model</source>
        <translation>طراز غير معروف</translation>
    </message>
    <message>
        <source>open hid fail</source>
        <translation>فشل فتح الجهاز</translation>
    </message>
    <message>
        <source>open hid success</source>
        <translation>تم فتح الجهاز</translation>
    </message>
    <message>
        <source>close hid success</source>
        <translation>تم إغلاق الجهاز</translation>
    </message>
    <message>
        <source>interface:%1 multicast </source>
        <translation>الواجهة:%1 بث متعدد </translation>
    </message>
    <message>
        <source>open fail</source>
        <translation>فشل الفتح</translation>
    </message>
    <message>
        <source>search device fail</source>
        <translation>فشل البحث عن الجهاز</translation>
    </message>
    <message>
        <source>search device success</source>
        <translation>تم العثور على الجهاز</translation>
    </message>
    <message>
        <source>no device</source>
        <translation>لا يوجد جهاز</translation>
    </message>
    <message>
        <source>please select device</source>
        <translation>يرجى اختيار جهاز</translation>
    </message>
    <message>
        <source>r_param fail</source>
        <translation>فشلت قراءة المعلمات</translation>
    </message>
    <message>
        <source>r_param success</source>
        <translation>تمت قراءة المعلمات</translation>
    </message>
    <message>
        <source>w_param fail</source>
        <translation>فشلت كتابة المعلمات</translation>
    </message>
    <message>
        <source>w_param success</source>
        <translation>تمت كتابة المعلمات</translation>
    </message>
    <message>
        <source>r param incomplete: %1 of %2 bytes, not listed</source>
        <translation>استجابة المعلمات غير مكتملة: %1 من %2 بايت، لم تُدرج</translation>
    </message>
    <message>
        <source>r param success</source>
        <translation>تمت قراءة المعلمات</translation>
    </message>
    <message>
        <source>w param success</source>
        <translation>تمت كتابة المعلمات</translation>
    </message>
    <message>
        <source>read relay status success</source>
        <translation>تمت قراءة حالة المرحل</translation>
    </message>
    <message>
        <source>write relay success</source>
        <translation>تم ضبط المرحل</translation>
    </message>
    <message>
        <source>relay delay success</source>
        <translation>تم ضبط تأخير المرحل</translation>
    </message>
    <message>
        <source>relay momentary success</source>
        <translation>تم تشغيل المرحل لحظيًا</translation>
    </message>
    <message>
        <source>relay keep alive</source>
        <translation>إبقاء المرحل نشطًا</translation>
    </message>
    <message>
        <source>cannot listen on UDP port %1: %2. Close the program that holds the port, then start nodeprobe again.</source>
        <translation>تعذّر الاستماع على منفذ UDP ‏%1: %2. أغلق البرنامج الذي يحجز المنفذ، ثم أعد تشغيل nodeprobe.</translation>
    </message>
    <message>
        <source>cannot join multicast group %1 on %2: %3. Check that the adapter is up and allows multicast.</source>
        <translation>تعذّر الانضمام إلى مجموعة البث المتعدد %1 على %2: %3. تحقّق من أن المحوّل يعمل ويسمح بالبث المتعدد.</translation>
    </message>
</context>
</TS>
