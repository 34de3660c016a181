<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN">
<context>
    <name>Widget</name>
    <message>
        <source>Mirelo nodeprobe tool</source>
        <translation>Mirelo nodeprobe 工具</translation>
    </message>
    <message>
        <source>Language</source>
        <translation>语言</translation>
    </message>
    <message>
        <source>Version</source>
        <translation>版本</translation>
    </message>
    <message>
        <source>Support:</source>
        <translation>技术支持：</translation>
    </message>
    <message>
        <source>1 Select the right network card.
2 Close Firewall!</source>
        <translation>1 选择正确的网卡。
2 关闭防火墙！</translation>
    </message>
    <message>
        <source>Search Device</source>
        <translation>搜索设备</translation>
    </message>
    <message>
        <source>IP</source>
        <translation>IP 地址</translation>
    </message>
    <message>
        <source>Info</source>
        <translation>信息</translation>
    </message>
    <message>
        <source>model</source>
        <translation>型号</translation>
    </message>
    <message>
        <source>hw_ver</source>
        <translation>硬件版本</translation>
    </message>
    <message>
        <source>sn</source>
        <translation>序列号</translation>
    </message>
    <message>
        <source>sw_ver</source>
        <translation>软件版本</translation>
    </message>
    <message>
        <source>Ethernet Static IP</source>
        <translation>以太网静态 IP</translation>
    </message>
    <message>
        <source>192.168.1.100</source>
        <translation>192.168.1.100</translation>
    </message>
    <message>
        <source>Netmask</source>
        <translation>子网掩码</translation>
    </message>
    <message>
        <source>255.255.255.0</source>
        <translation>255.255.255.0</translation>
    </message>
    <message>
        <source>Gateway</source>
        <translation>网关</translation>
    </message>
    <message>
        <source>192.168.1.1</source>
        <translation>192.168.1.1</translation>
    </message>
    <message>
        <source>DNS</source>
        <translation>DNS 服务器</translation>
    </message>
    <message>
        <source>Read IP</source>
        <translation>读取 IP</translation>
    </message>
    <message>
        <source>Write IP</source>
        <translation>写入 IP</translation>
    </message>
    <message>
        <source>Unknown Model</source>
        <translation>未知型号</translation>
    </message>
    <message>
        <source>open hid fail</source>
        <translation>打开设备失败</translation>
    </message>
    <message>
        <source>open hid success</source>
        <translation>设备已打开</translation>
    </message>
    <message>
        <source>close hid success</source>
        <translation>设备已关闭</translation>
    </message>
    <message>
        <source>interface:%1 multicast </source>
        <translation>接口:%1 组播 </translation>
    </message>
    <message>
        <source>open fail</source>
        <translation>打开失败</translation>
    </message>
    <message>
        <source>search device fail</source>
        <translation>搜索设备失败</translation>
    </message>
    <message>
        <source>search device success</source>
        <translation>搜索设备成功</translation>
    </message>
    <message>
        <source>no device</source>
        <translation>没有设备</translation>
    </message>
    <message>
        <source>please select device</source>
        <translation>请选择设备</translation>
    </message>
    <message>
        <source>r_param fail</source>
        <translation>读取参数失败</translation>
    </message>
    <message>
        <source>r_param success</source>
        <translation>读取参数成功</translation>
    </message>
    <message>
        <source>w_param fail</source>
        <translation>写入参数失败</translation>
    </message>
    <message>
        <source>w_param success</source>
        <translation>写入参数成功</translation>
    </message>
    <message>
        <source>r param incomplete: %1 of %2 bytes, not listed</source>
        <translation>参数应答不完整：%1/%2 字节，未列出</translation>
    </message>
    <message>
        <source>r param success</source>
        <translation>读取参数成功</translation>
    </message>
    <message>
        <source>w param success</source>
        <translation>写入参数成功</translation>
    </message>
    <message>
        <source>read relay status success</source>
        <translation>读取继电器状态成功</translation>
    </message>
    <message>
        <source>write relay success</source>
        <translation>写继电器成功</translation>
    </message>
    <message>
        <source>relay delay success</source>
        <translation>继电器延时成功</translation>
    </message>
    <message>
        <source>relay momentary success</source>
        <translation>继电器点动成功</translation>
    </message>
    <message>
        <source>relay keep alive</source>
        <translation>继电器保活</translation>
    </message>
    <message>
        <source>cannot listen on UDP port %1: %2. Close the program that holds the port, then start nodeprobe again.</source>
        <translation>无法在 UDP 端口 %1 上监听：%2。请关闭占用该端口的程序，然后重新启动 nodeprobe。</translation>
    </message>
    <message>
        <source>cannot join multicast group %1 on %2: %3. Check that the adapter is up and allows multicast.</source>
        <translation>无法在 %2 上加入组播组 %1：%3。请检查网卡已启用并允许组播。</translation>
    </message>
</context>
</TS>
