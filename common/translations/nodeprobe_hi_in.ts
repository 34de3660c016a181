<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="hi_IN">
<context>
    <name>Widget</name>
    <message>
        <source>Mirelo nodeprobe tool</source>
        <translation>Mirelo nodeprobe टूल</translation>
    </message>
    <message>
        <source>Language</source>
        <translation>भाषा</translation>
    </message>
    <message>
        <source>Version</source>
        <translation>संस्करण</translation>
    </message>
    <message>
        <source>Support:</source>
        <translation>सहायता:</translation>
    </message>
    <message>
        <source>1 Select the right network card.
2 Close Firewall!</source>
        <translation>1 सही नेटवर्क कार्ड चुनें।
2 फ़ायरवॉल बंद करें!</translation>
    </message>
    <message>
        <source>Search Device</source>
        <translation>डिवाइस खोजें</translation>
    </message>
    <message>
        <source>IP</source>
        <translation>IP पता</translation>
    </message>
    <message>
        <source>Info</source>
        <translation>जानकारी</translation>
    </message>
    <message>
        <source>model</source>
        <translation>मॉडल</translation>
    </message>
    <message>
        <source>hw_ver</source>
        <translation>हार्डवेयर संस्करण</translation>
    </message>
    <message>
        <source>sn</source>
        <translation>सीरियल नंबर</translation>
    </message>
    <message>
        <source>sw_ver</source>
        <translation>सॉफ़्टवेयर संस्करण</translation>
    </message>
    <message>
        <source>Ethernet Static IP</source>
        <translation>ईथरनेट स्थिर IP</translation>
    </message>
    <message>
        <source>192.168.1.100</source>
        <translation>192.168.1.100</translation>
    </message>
    <message>
        <source>Netmask</source>
        <translation>नेटमास्क</translation>
    </message>
    <message>
        <source>255.255.255.0</source>
        <translation>255.255.255.0</translation>
    </message>
    <message>
        <source>Gateway</source>
        <translation>गेटवे</translation>
    </message>
    <message>
        <source>192.168.1.1</source>
        <translation>192.168.1.1</translation>
    </message>
    <message>
        <source>DNS</source>
        <translation>DNS सर्वर</translation>
    </message>
    <message>
        <source>Read IP</source>
        <translation>IP पढ़ें</translation>
    </message>
    <message>
        <source>Write IP</source>
        <translation>IP लिखें</translation>
    </message>
    <message>
        <source>Unknown Model</source>
        <translation>अज्ञात मॉडल</translation>
    </message>
    <message>
        <source>open hid fail</source>
        <translation>डिवाइस खोलना विफल</translation>
    </message>
    <message>
        <source>open hid success</source>
        <translation>डिवाइस खोला गया</translation>
    </message>
    <message>
        <source>close hid success</source>
        <translation>डिवाइस बंद किया गया</translation>
    </message>
    <message>
        <source>interface:%1 multicast </source>
        <translation>इंटरफ़ेस:%1 मल्टीकास्ट </translation>
    </message>
    <message>
        <source>open fail</source>
        <translation>खोलना विफल</translation>
    </message>
    <message>
        <source>search device fail</source>
        <translation>डिवाइस खोज विफल</translation>
    </message>
    <message>
        <source>search device success</source>
        <translation>डिवाइस मिला</translation>
    </message>
    <message>
        <source>no device</source>
        <translation>कोई डिवाइस नहीं</translation>
    </message>
    <message>
        <source>please select device</source>
        <translation>कृपया डिवाइस चुनें</translation>
    </message>
    <message>
        <source>r_param fail</source>
        <translation>पैरामीटर पढ़ना विफल</translation>
    </message>
    <message>
        <source>r_param success</source>
        <translation>पैरामीटर पढ़े गए</translation>
    </message>
    <message>
        <source>w_param fail</source>
        <translation>पैरामीटर लिखना विफल</translation>
    </message>
    <message>
        <source>w_param success</source>
        <translation>पैरामीटर लिखे गए</translation>
    </message>
    <message>
        <source>r param incomplete: %1 of %2 bytes, not listed</source>
        <translation>पैरामीटर उत्तर अधूरा: %2 में से %1 बाइट, सूची में नहीं जोड़ा गया</translation>
    </message>
    <message>
        <source>r param success</source>
        <translation>पैरामीटर पढ़े गए</translation>
    </message>
    <message>
        <source>w param success</source>
        <translation>पैरामीटर लिखे गए</translation>
    </message>
    <message>
        <source>read relay status success</source>
        <translation>रिले स्थिति पढ़ी गई</translation>
    </message>
    <message>
        <source>write relay success</source>
        <translation>रिले सेट किया गया</translation>
    </message>
    <message>
        <source>relay delay success</source>
        <translation>रिले विलंब सेट किया गया</translation>
    </message>
    <message>
        <source>relay momentary success</source>
        <translation>रिले क्षणिक संचालन पूरा हुआ</translation>
    </message>
    <message>
        <source>relay keep alive</source>
        <translation>रिले सक्रिय रखा गया</translation>
    </message>
    <message>
        <source>cannot listen on UDP port %1: %2. Close the program that holds the port, then start nodeprobe again.</source>
        <translation>UDP पोर्ट %1 पर सुन नहीं सकते: %2। जिस प्रोग्राम ने पोर्ट पकड़ा है उसे बंद करें, फिर nodeprobe दोबारा शुरू करें।</translation>
    </message>
    <message>
        <source>cannot join multicast group %1 on %2: %3. Check that the adapter is up and allows multicast.</source>
        <translation>%2 पर मल्टीकास्ट समूह %1 में शामिल नहीं हो सकते: %3। जाँचें कि एडेप्टर चालू है और मल्टीकास्ट की अनुमति देता है।</translation>
    </message>
</context>
</TS>
