<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="ar">
<context>
    <name>Widget</name>
    <message>
        <source>Mirelo Upgrade Tool</source>
        <translation>أداة الترقية Mirelo</translation>
    </message>
    <message>
        <source>Language</source>
        <translation>اللغة</translation>
    </message>
    <message>
        <source>V1.0</source>
        <translation>V1.0</translation>
    </message>
    <message>
        <source>Support:</source>
        <translation>الدعم:</translation>
    </message>
    <message>
        <source>OTA Upgrade</source>
        <translation>ترقية OTA</translation>
    </message>
    <message>
        <source>First of all, Please close all firewall otherwise can&apos;t upgrade</source>
        <translation>أولاً، يُرجى إيقاف جميع جدران الحماية، وإلا فلن تتم الترقية</translation>
    </message>
    <message>
        <source>HTTPS Port</source>
        <translation>منفذ HTTPS</translation>
    </message>
    <message>
        <source>8070</source>
        <translation>8070</translation>
    </message>
    <message>
        <source>Firmware</source>
        <translation>البرنامج الثابت</translation>
    </message>
    <message>
        <source>Drag firmware to me</source>
        <translation>اسحب البرنامج الثابت إلى هنا</translation>
    </message>
    <message>
        <source>Start</source>
        <translation>بدء</translation>
    </message>
    <message>
        <source>Upgrade URL:</source>
        <translation>عنوان الترقية:</translation>
    </message>
    <message>
        <source>Serial Upgrade</source>
        <translation>ترقية عبر المنفذ التسلسلي</translation>
    </message>
    <message>
        <source>Serial Port</source>
        <translation>المنفذ التسلسلي</translation>
    </message>
    <message>
        <source>Close</source>
        <translation>إغلاق</translation>
    </message>
    <message>
        <source>Must Re-Enter IAP</source>
        <translation>يجب إعادة الدخول إلى IAP</translation>
    </message>
    <message>
        <source>Write firmware</source>
        <translation>كتابة البرنامج الثابت</translation>
    </message>
    <message>
        <source>Read flash</source>
        <translation>قراءة الذاكرة الوميضية</translation>
    </message>
    <message>
        <source>Open</source>
        <translation>فتح</translation>
    </message>
    <message>
        <source>Exit IAP</source>
        <translation>الخروج من IAP</translation>
    </message>
    <message>
        <source>Erase flash</source>
        <translation>مسح الذاكرة الوميضية</translation>
    </message>
    <message>
        <source>flash blk cnt</source>
        <translation>عدد كتل الذاكرة الوميضية</translation>
    </message>
    <message>
        <source>Enter IAP</source>
        <translation>الدخول إلى IAP</translation>
    </message>
    <message>
        <source>Upgrade</source>
        <translation>ترقية</translation>
    </message>
    <message>
        <source>Stop</source>
        <translation>إيقاف</translation>
    </message>
    <message>
        <source>please input firmware path!</source>
        <translation>يُرجى إدخال مسار البرنامج الثابت!</translation>
    </message>
    <message>
        <source>firmware load fail=%1</source>
        <translation>فشل تحميل البرنامج الثابت=%1</translation>
    </message>
    <message>
        <source>firmware load success!</source>
        <translation>تم تحميل البرنامج الثابت بنجاح!</translation>
    </message>
    <message>
        <source>Cannot listen on port %1: choose a port from 1 to 65535</source>
        <translation>تعذّر الاستماع على المنفذ %1: اختر منفذًا من 1 إلى 65535</translation>
    </message>
    <message>
        <source>Cannot listen on port %1: %2</source>
        <translation>تعذّر الاستماع على المنفذ %1: %2</translation>
    </message>
    <message>
        <source>Client:%1 Started Success!</source>
        <translation>العميل:%1 بدأ بنجاح!</translation>
    </message>
    <message>
        <source>Client:%1 Started Fail! %2</source>
        <translation>العميل:%1 فشل البدء! %2</translation>
    </message>
    <message>
        <source>Client:%1 Finished success!</source>
        <translation>العميل:%1 انتهى بنجاح!</translation>
    </message>
    <message>
        <source>Client:%1 Finished fail! %2</source>
        <translation>العميل:%1 انتهى بفشل! %2</translation>
    </message>
    <message>
        <source>Client:%1 msg:</source>
        <translation>العميل:%1 رسالة:</translation>
    </message>
    <message>
        <source>No OTA settings file (looked for %1). Devices cannot be served until one is made with: gxtool creds</source>
        <translation>لا يوجد ملف إعدادات OTA (تم البحث في %1). لا يمكن خدمة الأجهزة حتى يُنشأ ملف بالأمر: gxtool creds</translation>
    </message>
    <message>
        <source>OTA settings file %1: entry %2 is missing or damaged. Make the file again with: gxtool creds</source>
        <translation>ملف إعدادات OTA %1: المُدخل %2 مفقود أو تالف. أعد إنشاء الملف بالأمر: gxtool creds</translation>
    </message>
    <message>
        <source>OTA settings file %1 cannot be read. Make it again with: gxtool creds</source>
        <translation>تعذّرت قراءة ملف إعدادات OTA %1. أعد إنشاءه بالأمر: gxtool creds</translation>
    </message>
    <message>
        <source>OTA settings file %1 can be read by other users; restrict it with: chmod 600 %1</source>
        <translation>ملف إعدادات OTA %1 قابل للقراءة من مستخدمين آخرين؛ قيّد الوصول إليه بالأمر: chmod 600 %1</translation>
    </message>
    <message>
        <source>no serial port found, connect one and restart the tool!</source>
        <translation>لم يُعثر على منفذ تسلسلي، صِل منفذًا ثم أعد تشغيل الأداة!</translation>
    </message>
    <message>
        <source>port still closing, please try again!</source>
        <translation>المنفذ التسلسلي لا يزال قيد الإغلاق، يرجى المحاولة مرة أخرى!</translation>
    </message>
    <message>
        <source>Erase ...</source>
        <translation>جارٍ المسح...</translation>
    </message>
    <message>
        <source>please erase first!</source>
        <translation>يرجى المسح أولاً!</translation>
    </message>
    <message>
        <source>Programming ...</source>
        <translation>جارٍ البرمجة...</translation>
    </message>
    <message>
        <source>open uart fail!</source>
        <translation>فشل فتح المنفذ التسلسلي!</translation>
    </message>
    <message>
        <source>open uart success!</source>
        <translation>تم فتح المنفذ التسلسلي بنجاح!</translation>
    </message>
    <message>
        <source>Enter upgrade success!</source>
        <translation>تم الدخول إلى وضع الترقية بنجاح!</translation>
    </message>
    <message>
        <source>Enter upgrade fail!</source>
        <translation>فشل الدخول إلى وضع الترقية!</translation>
    </message>
    <message>
        <source>Erase fail!</source>
        <translation>فشل المسح!</translation>
    </message>
    <message>
        <source>Erase success!</source>
        <translation>تم المسح بنجاح!</translation>
    </message>
    <message>
        <source>Erase blk=%1</source>
        <translation>الكتل الممسوحة=%1</translation>
    </message>
    <message>
        <source>Write firmware success!</source>
        <translation>تمت كتابة البرنامج الثابت بنجاح!</translation>
    </message>
    <message>
        <source>Write firmware fail!</source>
        <translation>فشلت كتابة البرنامج الثابت!</translation>
    </message>
    <message>
        <source>blk=%1</source>
        <translation>الكتل=%1</translation>
    </message>
    <message>
        <source>Read flash success!</source>
        <translation>تمت قراءة الذاكرة الومضية بنجاح!</translation>
    </message>
    <message>
        <source>Read flash fail!</source>
        <translation>فشلت قراءة الذاكرة الومضية!</translation>
    </message>
    <message>
        <source>Upgrade success!</source>
        <translation>تمت الترقية بنجاح!</translation>
    </message>
    <message>
        <source>Upgrade fail!</source>
        <translation>فشلت الترقية!</translation>
    </message>
    <message>
        <source>close uart success!</source>
        <translation>تم إغلاق المنفذ التسلسلي بنجاح!</translation>
    </message>
    <message>
        <source>close uart fail!</source>
        <translation>فشل إغلاق المنفذ التسلسلي!</translation>
    </message>
    <message>
        <source>app runing</source>
        <translation>التطبيق قيد التشغيل</translation>
    </message>
    <message>
        <source>OTA settings file %1: the private key does not belong to the certificate. Make the file again with: gxtool creds</source>
        <translation>ملف إعدادات OTA %1: المفتاح الخاص لا ينتمي إلى الشهادة. أعد إنشاء الملف باستخدام: gxtool creds</translation>
    </message>
    <message>
        <source>Cannot start: the OTA settings file %1 is damaged. Make it again with: gxtool creds</source>
        <translation>تعذّر البدء: ملف إعدادات OTA %1 تالف. أعد إنشاءه باستخدام: gxtool creds</translation>
    </message>
    <message>
        <source>Not accepting connections for a moment: %1. Trying again every %2 ms</source>
        <translation>لا تُقبل الاتصالات لحظيًا: %1. إعادة المحاولة كل %2 مللي ثانية</translation>
    </message>
    <message>
        <source>Refused %1 connection(s) beyond the session caps (%2 at once, %3 from one address)</source>
        <translation>رُفض %1 اتصال تجاوز حدود الجلسات (%2 في وقت واحد، %3 من عنوان واحد)</translation>
    </message>
    <message>
        <source>Accepting connections again after %1 failure(s)</source>
        <translation>عاد قبول الاتصالات بعد %1 إخفاق</translation>
    </message>
    <message>
        <source>no thread could be started for a session</source>
        <translation>تعذّر بدء خيط تنفيذ لجلسة</translation>
    </message>
</context>
</TS>
