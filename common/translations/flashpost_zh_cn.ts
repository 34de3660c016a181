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
        <source>First of all, Please close all firewall otherwise can&apos;t upgrade</source>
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
    <message>
        <source>Cannot listen on port %1: choose a port from 1 to 65535</source>
        <translation>无法在端口 %1 上监听：请选择 1 到 65535 之间的端口</translation>
    </message>
    <message>
        <source>Cannot listen on port %1: %2</source>
        <translation>无法在端口 %1 上监听：%2</translation>
    </message>
    <message>
        <source>Client:%1 Started Success!</source>
        <translation>客户端:%1 启动成功！</translation>
    </message>
    <message>
        <source>Client:%1 Started Fail! %2</source>
        <translation>客户端:%1 启动失败！%2</translation>
    </message>
    <message>
        <source>Client:%1 Finished success!</source>
        <translation>客户端:%1 完成，成功！</translation>
    </message>
    <message>
        <source>Client:%1 Finished fail! %2</source>
        <translation>客户端:%1 结束，失败！%2</translation>
    </message>
    <message>
        <source>Client:%1 msg:</source>
        <translation>客户端:%1 消息:</translation>
    </message>
    <message>
        <source>No OTA settings file (looked for %1). Devices cannot be served until one is made with: gxtool creds</source>
        <translation>没有 OTA 设置文件（查找位置：%1）。在用以下命令创建之前无法为设备提供服务：gxtool creds</translation>
    </message>
    <message>
        <source>OTA settings file %1: entry %2 is missing or damaged. Make the file again with: gxtool creds</source>
        <translation>OTA 设置文件 %1：条目 %2 缺失或已损坏。请用以下命令重新创建该文件：gxtool creds</translation>
    </message>
    <message>
        <source>OTA settings file %1 cannot be read. Make it again with: gxtool creds</source>
        <translation>无法读取 OTA 设置文件 %1。请用以下命令重新创建：gxtool creds</translation>
    </message>
    <message>
        <source>OTA settings file %1 can be read by other users; restrict it with: chmod 600 %1</source>
        <translation>OTA 设置文件 %1 可被其他用户读取；请用以下命令限制权限：chmod 600 %1</translation>
    </message>
    <message>
        <source>no serial port found, connect one and restart the tool!</source>
        <translation>未找到串口，请连接串口后重新启动本工具！</translation>
    </message>
    <message>
        <source>port still closing, please try again!</source>
        <translation>串口仍在关闭，请稍后重试！</translation>
    </message>
    <message>
        <source>Erase ...</source>
        <translation>正在擦除...</translation>
    </message>
    <message>
        <source>please erase first!</source>
        <translation>请先擦除！</translation>
    </message>
    <message>
        <source>Programming ...</source>
        <translation>正在烧录...</translation>
    </message>
    <message>
        <source>open uart fail!</source>
        <translation>串口打开失败！</translation>
    </message>
    <message>
        <source>open uart success!</source>
        <translation>串口打开成功！</translation>
    </message>
    <message>
        <source>Enter upgrade success!</source>
        <translation>进入升级模式成功！</translation>
    </message>
    <message>
        <source>Enter upgrade fail!</source>
        <translation>进入升级模式失败！</translation>
    </message>
    <message>
        <source>Erase fail!</source>
        <translation>擦除失败！</translation>
    </message>
    <message>
        <source>Erase success!</source>
        <translation>擦除成功！</translation>
    </message>
    <message>
        <source>Erase blk=%1</source>
        <translation>已擦除块数=%1</translation>
    </message>
    <message>
        <source>Write firmware success!</source>
        <translation>固件写入成功！</translation>
    </message>
    <message>
        <source>Write firmware fail!</source>
        <translation>固件写入失败！</translation>
    </message>
    <message>
        <source>blk=%1</source>
        <translation>块数=%1</translation>
    </message>
    <message>
        <source>Read flash success!</source>
        <translation>读取闪存成功！</translation>
    </message>
    <message>
        <source>Read flash fail!</source>
        <translation>读取闪存失败！</translation>
    </message>
    <message>
        <source>Upgrade success!</source>
        <translation>升级成功！</translation>
    </message>
    <message>
        <source>Upgrade fail!</source>
        <translation>升级失败！</translation>
    </message>
    <message>
        <source>close uart success!</source>
        <translation>串口关闭成功！</translation>
    </message>
    <message>
        <source>close uart fail!</source>
        <translation>串口关闭失败！</translation>
    </message>
    <message>
        <source>app runing</source>
        <translation>应用程序正在运行</translation>
    </message>
    <message>
        <source>OTA settings file %1: the private key does not belong to the certificate. Make the file again with: gxtool creds</source>
        <translation>OTA 设置文件 %1：私钥与证书不匹配。请用以下命令重新生成该文件：gxtool creds</translation>
    </message>
    <message>
        <source>Cannot start: the OTA settings file %1 is damaged. Make it again with: gxtool creds</source>
        <translation>无法启动：OTA 设置文件 %1 已损坏。请用以下命令重新生成：gxtool creds</translation>
    </message>
    <message>
        <source>Not accepting connections for a moment: %1. Trying again every %2 ms</source>
        <translation>暂时不接受连接：%1。每 %2 毫秒重试一次</translation>
    </message>
    <message>
        <source>Refused %1 connection(s) beyond the session caps (%2 at once, %3 from one address)</source>
        <translation>已拒绝 %1 个超出会话上限的连接（同时 %2 个，每个地址 %3 个）</translation>
    </message>
    <message>
        <source>Accepting connections again after %1 failure(s)</source>
        <translation>在 %1 次失败后重新接受连接</translation>
    </message>
    <message>
        <source>no thread could be started for a session</source>
        <translation>无法为会话启动线程</translation>
    </message>
</context>
</TS>
