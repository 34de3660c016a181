<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="es_ES">
<context>
    <name>Widget</name>
    <message>
        <source>Mirelo nodeprobe tool</source>
        <translation>Herramienta Mirelo nodeprobe</translation>
    </message>
    <message>
        <source>Language</source>
        <translation>Idioma</translation>
    </message>
    <message>
        <source>Version</source>
        <translation>Versión</translation>
    </message>
    <message>
        <source>Support:</source>
        <translation>Soporte:</translation>
    </message>
    <message>
        <source>1 Select the right network card.
2 Close Firewall!</source>
        <translation>1 Seleccione la tarjeta de red correcta.
2 ¡Desactive el cortafuegos!</translation>
    </message>
    <message>
        <source>Search Device</source>
        <translation>Buscar dispositivo</translation>
    </message>
    <message>
        <source>IP</source>
        <translation>Dirección IP</translation>
    </message>
    <message>
        <source>Info</source>
        <translation>Información</translation>
    </message>
    <message>
        <source>model</source>
        <translation>modelo</translation>
    </message>
    <message>
        <source>hw_ver</source>
        <translation>versión de hardware</translation>
    </message>
    <message>
        <source>sn</source>
        <translation>número de serie</translation>
    </message>
    <message>
        <source>sw_ver</source>
        <translation>versión de software</translation>
    </message>
    <message>
        <source>Ethernet Static IP</source>
        <translation>IP estática de Ethernet</translation>
    </message>
    <message>
        <source>192.168.1.100</source>
        <translation>192.168.1.100</translation>
    </message>
    <message>
        <source>Netmask</source>
        <translation>Máscara de red</translation>
    </message>
    <message>
        <source>255.255.255.0</source>
        <translation>255.255.255.0</translation>
    </message>
    <message>
        <source>Gateway</source>
        <translation>Puerta de enlace</translation>
    </message>
    <message>
        <source>192.168.1.1</source>
        <translation>192.168.1.1</translation>
    </message>
    <message>
        <source>DNS</source>
        <translation>Servidor DNS</translation>
    </message>
    <message>
        <source>Read IP</source>
        <translation>Leer IP</translation>
    </message>
    <message>
        <source>Write IP</source>
        <translation>Escribir IP</translation>
    </message>
    <message>
        <source>Unknown Model</source>
        <translation>Modelo desconocido</translation>
    </message>
    <message>
        <source>open hid fail</source>
        <translation>error al abrir el dispositivo</translation>
    </message>
    <message>
        <source>open hid success</source>
        <translation>dispositivo abierto</translation>
    </message>
    <message>
        <source>close hid success</source>
        <translation>dispositivo cerrado</translation>
    </message>
    <message>
        <source>interface:%1 multicast </source>
        <translation>interfaz:%1 multidifusión </translation>
    </message>
    <message>
        <source>open fail</source>
        <translation>error al abrir</translation>
    </message>
    <message>
        <source>search device fail</source>
        <translation>error al buscar el dispositivo</translation>
    </message>
    <message>
        <source>search device success</source>
        <translation>dispositivo encontrado</translation>
    </message>
    <message>
        <source>no device</source>
        <translation>ningún dispositivo</translation>
    </message>
    <message>
        <source>please select device</source>
        <translation>seleccione un dispositivo</translation>
    </message>
    <message>
        <source>r_param fail</source>
        <translation>error al leer los parámetros</translation>
    </message>
    <message>
        <source>r_param success</source>
        <translation>parámetros leídos</translation>
    </message>
    <message>
        <source>w_param fail</source>
        <translation>error al escribir los parámetros</translation>
    </message>
    <message>
        <source>w_param success</source>
        <translation>parámetros escritos</translation>
    </message>
    <message>
        <source>r param incomplete: %1 of %2 bytes, not listed</source>
        <translation>respuesta de parámetros incompleta: %1 de %2 bytes, no se lista</translation>
    </message>
    <message>
        <source>r param success</source>
        <translation>parámetros leídos</translation>
    </message>
    <message>
        <source>w param success</source>
        <translation>parámetros escritos</translation>
    </message>
    <message>
        <source>read relay status success</source>
        <translation>estado del relé leído</translation>
    </message>
    <message>
        <source>write relay success</source>
        <translation>relé establecido</translation>
    </message>
    <message>
        <source>relay delay success</source>
        <translation>retardo del relé establecido</translation>
    </message>
    <message>
        <source>relay momentary success</source>
        <translation>pulso del relé ejecutado</translation>
    </message>
    <message>
        <source>relay keep alive</source>
        <translation>relé mantenido activo</translation>
    </message>
    <message>
        <source>cannot listen on UDP port %1: %2. Close the program that holds the port, then start nodeprobe again.</source>
        <translation>no se puede escuchar en el puerto UDP %1: %2. Cierre el programa que ocupa el puerto y vuelva a iniciar nodeprobe.</translation>
    </message>
    <message>
        <source>cannot join multicast group %1 on %2: %3. Check that the adapter is up and allows multicast.</source>
        <translation>no se puede unir al grupo multicast %1 en %2: %3. Compruebe que el adaptador está activo y permite multicast.</translation>
    </message>
</context>
</TS>
