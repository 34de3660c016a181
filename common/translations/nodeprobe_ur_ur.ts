<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="ur_PK">
<context>
    <name>Widget</name>
    <message>
        <source>Mirelo nodeprobe tool</source>
        <translation>Mirelo nodeprobe ٹول</translation>
    </message>
    <message>
        <source>Language</source>
        <translation>زبان</translation>
    </message>
    <message>
        <source>Version</source>
        <translation>ورژن</translation>
    </message>
    <message>
        <source>Support:</source>
        <translation>معاونت:</translation>
    </message>
    <message>
        <source>1 Select the right network card.
2 Close Firewall!</source>
        <translation>1 درست نیٹ ورک کارڈ منتخب کریں۔
2 فائر وال بند کریں!</translation>
    </message>
    <message>
        <source>Search Device</source>
        <translation>ڈیوائس تلاش کریں</translation>
    </message>
    <message>
        <source>IP</source>
        <translation>IP پتہ</translation>
    </message>
    <message>
        <source>Info</source>
        <translation>معلومات</translation>
    </message>
    <message>
        <source>model</source>
        <translation>ماڈل</translation>
    </message>
    <message>
        <source>hw_ver</source>
        <translation>ہارڈویئر ورژن</translation>
    </message>
    <message>
        <source>sn</source>
        <translation>سیریل نمبر</translation>
    </message>
    <message>
        <source>sw_ver</source>
        <translation>سافٹ ویئر ورژن</translation>
    </message>
    <message>
        <source>Ethernet Static IP</source>
        <translation>ایتھرنیٹ جامد IP</translation>
    </message>
    <message>
        <source>192.168.1.100</source>
        <translation>192.168.1.100</translation>
    </message>
    <message>
        <source>Netmask</source>
        <translation>نیٹ ماسک</translation>
    </message>
    <message>
        <source>255.255.255.0</source>
        <translation>255.255.255.0</translation>
    </message>
    <message>
        <source>Gateway</source>
        <translation>گیٹ وے</translation>
    </message>
    <message>
        <source>192.168.1.1</source>
        <translation>192.168.1.1</translation>
    </message>
    <message>
        <source>DNS</source>
        <translation>DNS سرور</translation>
    </message>
    <message>
        <source>Read IP</source>
        <translation>IP پڑھیں</translation>
    </message>
    <message>
        <source>Write IP</source>
        <translation>IP لکھیں</translation>
    </message>
    <message>
        <source>Unknown Model</source>
        <translation>نامعلوم ماڈل</translation>
    </message>
    <message>
        <source>open hid fail</source>
        <translation>ڈیوائس کھولنے میں ناکامی</translation>
    </message>
    <message>
        <source>open hid success</source>
        <translation>ڈیوائس کھول دی گئی</translation>
    </message>
    <message>
        <source>close hid success</source>
        <translation>ڈیوائس بند کر دی گئی</translation>
    </message>
    <message>
        <source>interface:%1 multicast </source>
        <translation>انٹرفیس:%1 ملٹی کاسٹ </translation>
    </message>
    <message>
        <source>open fail</source>
        <translation>کھولنے میں ناکامی</translation>
    </message>
    <message>
        <source>search device fail</source>
        <translation>ڈیوائس کی تلاش ناکام</translation>
    </message>
    <message>
        <source>search device success</source>
        <translation>ڈیوائس مل گئی</translation>
    </message>
    <message>
        <source>no device</source>
        <translation>کوئی ڈیوائس نہیں</translation>
    </message>
    <message>
        <source>please select device</source>
        <translation>براہ کرم ڈیوائس منتخب کریں</translation>
    </message>
    <message>
        <source>r_param fail</source>
        <translation>پیرامیٹر پڑھنے میں ناکامی</translation>
    </message>
    <message>
        <source>r_param success</source>
        <translation>پیرامیٹر پڑھ لیے گئے</translation>
    </message>
    <message>
        <source>w_param fail</source>
        <translation>پیرامیٹر لکھنے میں ناکامی</translation>
    </message>
    <message>
        <source>w_param success</source>
        <translation>پیرامیٹر لکھ دیے گئے</translation>
    </message>
    <message>
        <source>r param incomplete: %1 of %2 bytes, not listed</source>
        <translation>پیرامیٹر جواب نامکمل: %2 میں سے %1 بائٹ، فہرست میں شامل نہیں</translation>
    </message>
    <message>
        <source>r param success</source>
        <translation>پیرامیٹر پڑھ لیے گئے</translation>
    </message>
    <message>
        <source>w param success</source>
        <translation>پیرامیٹر لکھ دیے گئے</translation>
    </message>
    <message>
        <source>read relay status success</source>
        <translation>ریلے کی حالت پڑھ لی گئی</translation>
    </message>
    <message>
        <source>write relay success</source>
        <translation>ریلے سیٹ کر دیا گیا</translation>
    </message>
    <message>
        <source>relay delay success</source>
        <translation>ریلے کی تاخیر سیٹ کر دی گئی</translation>
    </message>
    <message>
        <source>relay momentary success</source>
        <translation>ریلے کا لمحاتی عمل مکمل ہو گیا</translation>
    </message>
    <message>
        <source>relay keep alive</source>
        <translation>ریلے فعال رکھا گیا</translation>
    </message>
    <message>
        <source>cannot listen on UDP port %1: %2. Close the program that holds the port, then start nodeprobe again.</source>
        <translation>UDP پورٹ %1 پر سننا ممکن نہیں: %2۔ جس پروگرام نے پورٹ روکا ہوا ہے اسے بند کریں، پھر nodeprobe دوبارہ شروع کریں۔</translation>
    </message>
    <message>
        <source>cannot join multicast group %1 on %2: %3. Check that the adapter is up and allows multicast.</source>
        <translation>%2 پر ملٹی کاسٹ گروپ %1 میں شامل ہونا ممکن نہیں: %3۔ دیکھیں کہ اڈاپٹر چالو ہے اور ملٹی کاسٹ کی اجازت دیتا ہے۔</translation>
    </message>
</context>
</TS>
