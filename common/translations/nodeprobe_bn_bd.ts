<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="bn_BD">
<context>
    <name>Widget</name>
    <message>
        <source>Mirelo nodeprobe tool</source>
        <translation>Mirelo nodeprobe টুল</translation>
    </message>
    <message>
        <source>Language</source>
        <translation>ভাষা</translation>
    </message>
    <message>
        <source>Version</source>
        <translation>সংস্করণ</translation>
    </message>
    <message>
        <source>Support:</source>
        <translation>সহায়তা:</translation>
    </message>
    <message>
        <source>1 Select the right network card.
2 Close Firewall!</source>
        <translation>1 সঠিক নেটওয়ার্ক কার্ড নির্বাচন করুন।
2 ফায়ারওয়াল বন্ধ করুন!</translation>
    </message>
    <message>
        <source>Search Device</source>
        <translation>ডিভাইস খুঁজুন</translation>
    </message>
    <message>
        <source>IP</source>
        <translation>IP ঠিকানা</translation>
    </message>
    <message>
        <source>Info</source>
        <translation>তথ্য</translation>
    </message>
    <message>
        <source>model</source>
        <translation>মডেল</translation>
    </message>
    <message>
        <source>hw_ver</source>
        <translation>হার্ডওয়্যার সংস্করণ</translation>
    </message>
    <message>
        <source>sn</source>
        <translation>সিরিয়াল নম্বর</translation>
    </message>
    <message>
        <source>sw_ver</source>
        <translation>সফটওয়্যার সংস্করণ</translation>
    </message>
    <message>
        <source>Ethernet Static IP</source>
        <translation>ইথারনেট স্থির IP</translation>
    </message>
    <message>
        <source>192.168.1.100</source>
        <translation>192.168.1.100</translation>
    </message>
    <message>
        <source>Netmask</source>
        <translation>নেটমাস্ক</translation>
    </message>
    <message>
        <source>255.255.255.0</source>
        <translation>255.255.255.0</translation>
    </message>
    <message>
        <source>Gateway</source>
        <translation>গেটওয়ে</translation>
    </message>
    <message>
        <source>192.168.1.1</source>
        <translation>192.168.1.1</translation>
    </message>
    <message>
        <source>DNS</source>
        <translation>DNS সার্ভার</translation>
    </message>
    <message>
        <source>Read IP</source>
        <translation>IP পড়ুন</translation>
    </message>
    <message>
        <source>Write IP</source>
        <translation>IP লিখুন</translation>
    </message>
    <message>
        <source>Unknown Model</source>
        <translation>অজানা মডেল</translation>
    </message>
    <message>
        <source>open hid fail</source>
        <translation>ডিভাইস খুলতে ব্যর্থ</translation>
    </message>
    <message>
        <source>open hid success</source>
        <translation>ডিভাইস খোলা হয়েছে</translation>
    </message>
    <message>
        <source>close hid success</source>
        <translation>ডিভাইস বন্ধ করা হয়েছে</translation>
    </message>
    <message>
        <source>interface:%1 multicast </source>
        <translation>ইন্টারফেস:%1 মাল্টিকাস্ট </translation>
    </message>
    <message>
        <source>open fail</source>
        <translation>খুলতে ব্যর্থ</translation>
    </message>
    <message>
        <source>search device fail</source>
        <translation>ডিভাইস খোঁজা ব্যর্থ</translation>
    </message>
    <message>
        <source>search device success</source>
        <translation>ডিভাইস পাওয়া গেছে</translation>
    </message>
    <message>
        <source>no device</source>
        <translation>কোনো ডিভাইস নেই</translation>
    </message>
    <message>
        <source>please select device</source>
        <translation>অনুগ্রহ করে ডিভাইস নির্বাচন করুন</translation>
    </message>
    <message>
        <source>r_param fail</source>
        <translation>প্যারামিটার পড়তে ব্যর্থ</translation>
    </message>
    <message>
        <source>r_param success</source>
        <translation>প্যারামিটার পড়া হয়েছে</translation>
    </message>
    <message>
        <source>w_param fail</source>
        <translation>প্যারামিটার লিখতে ব্যর্থ</translation>
    </message>
    <message>
        <source>w_param success</source>
        <translation>প্যারামিটার লেখা হয়েছে</translation>
    </message>
    <message>
        <source>r param incomplete: %1 of %2 bytes, not listed</source>
        <translation>প্যারামিটার উত্তর অসম্পূর্ণ: %2 এর মধ্যে %1 বাইট, তালিকায় যোগ করা হয়নি</translation>
    </message>
    <message>
        <source>r param success</source>
        <translation>প্যারামিটার পড়া হয়েছে</translation>
    </message>
    <message>
        <source>w param success</source>
        <translation>প্যারামিটার লেখা হয়েছে</translation>
    </message>
    <message>
        <source>read relay status success</source>
        <translation>রিলের অবস্থা পড়া হয়েছে</translation>
    </message>
    <message>
        <source>write relay success</source>
        <translation>রিলে সেট করা হয়েছে</translation>
    </message>
    <message>
        <source>relay delay success</source>
        <translation>রিলে বিলম্ব সেট করা হয়েছে</translation>
    </message>
    <message>
        <source>relay momentary success</source>
        <translation>রিলে ক্ষণিক চালনা সম্পন্ন</translation>
    </message>
    <message>
        <source>relay keep alive</source>
        <translation>রিলে সক্রিয় রাখা হয়েছে</translation>
    </message>
    <message>
        <source>cannot listen on UDP port %1: %2. Close the program that holds the port, then start nodeprobe again.</source>
        <translation>UDP পোর্ট %1-এ শোনা যাচ্ছে না: %2। যে প্রোগ্রাম পোর্টটি ধরে রেখেছে সেটি বন্ধ করুন, তারপর nodeprobe আবার চালু করুন।</translation>
    </message>
    <message>
        <source>cannot join multicast group %1 on %2: %3. Check that the adapter is up and allows multicast.</source>
        <translation>%2-এ মাল্টিকাস্ট গ্রুপ %1-এ যোগ দেওয়া যাচ্ছে না: %3। অ্যাডাপ্টারটি চালু আছে এবং মাল্টিকাস্ট অনুমোদন করে কিনা দেখুন।</translation>
    </message>
</context>
</TS>
