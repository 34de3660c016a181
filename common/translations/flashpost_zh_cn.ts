<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN">
<context>
    <name>Widget</name>
    <message>
        <source>Mirelo Upgrade Tool</source>
        <translation>Mirelo 升级工具</translation>
    </message>
    <message>
        <source>Language</source>
        <translation>语言</translation>
    </message>
    <message>
        <source>V1.0</source>
        <translation>V1.0</translation>
    </message>
    <message>
        <source>Support:</source>
        <translation>技术支持：</translation>
    </message>
    <message>
        <source>OTA Upgrade</source>
        <translation>OTA 升级</translation>
    </message>
    <message>
        <source>First of all, Please close all firewall otherwise can't upgrade</source>
        <translation>请先关闭所有防火墙，否则无法升级</translation>
    </message>
    <message>
        <source>HTTPS Port</source>
        <translation>HTTPS 端口</translation>
    </message>
    <message>
        <source>8070</source>
        <translation>8070</translation>
    </message>
    <message>
        <source>Firmware</source>
        <translation>固件</translation>
    </message>
    <message>
        <source>Drag firmware to me</source>
        <translation>将固件拖到这里</translation>
    </message>
    <message>
        <source>Start</source>
        <translation>启动</translation>
    </message>
    <message>
        <source>Upgrade URL:</source>
        <translation>升级地址：</translation>
    </message>
    <message>
        <source>Serial Upgrade</source>
        <translation>串口升级</translation>
    </message>
    <message>
        <source>Serial Port</source>
        <translation>串口</translation>
    </message>
    <message>
        <source>Close</source>
        <translation>关闭</translation>
    </message>
    <message>
        <source>Must Re-Enter IAP</source>
        <translation>必须重新进入 IAP</translation>
    </message>
    <message>
        <source>Write firmware</source>
        <translation>写入固件</translation>
    </message>
    <message>
        <source>Read flash</source>
        <translation>读取闪存</translation>
    </message>
    <message>
        <source>Open</source>
        <translation>打开</translation>
    </message>
    <message>
        <source>Exit IAP</source>
        <translation>退出 IAP</translation>
    </message>
    <message>
        <source>Erase flash</source>
        <translation>擦除闪存</translation>
    </message>
    <message>
        <source>flash blk cnt</source>
        <translation>闪存块数</translation>
    </message>
    <message>
        <source>Enter IAP</source>
        <translation>进入 IAP</translation>
    </message>
    <message>
        <source>Upgrade</source>
        <translation>升级</translation>
    </message>
    <message>
        <source>Stop</source>
        <translation>停止</translation>
    </message>
    <message>
        <source>please input firmware path!</source>
        <translation>请输入固件路径！</translation>
    </message>
    <message>
        <source>firmware load fail=%1</source>
        <translation>固件加载失败=%1</translation>
    </message>
    <message>
        <source>firmware load success!</source>
        <translation>固件加载成功！</translation>
    </message>
</context>
</TS>
