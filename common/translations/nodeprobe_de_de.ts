<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de_DE">
<context>
    <name>Widget</name>
    <message>
        <source>Mirelo nodeprobe tool</source>
        <translation>Mirelo nodeprobe-Werkzeug</translation>
    </message>
    <message>
        <source>Language</source>
        <translation>Sprache</translation>
    </message>
    <message>
        <source>Version</source>
        <translation>Version</translation>
    </message>
    <message>
        <source>Support:</source>
        <translation>Technischer Support:</translation>
    </message>
    <message>
        <source>1 Select the right network card.
2 Close Firewall!</source>
        <translation>1 Die richtige Netzwerkkarte wählen.
2 Firewall ausschalten!</translation>
    </message>
    <message>
        <source>Search Device</source>
        <translation>Gerät suchen</translation>
    </message>
    <message>
        <source>IP</source>
        <translation>IP-Adresse</translation>
    </message>
    <message>
        <source>Info</source>
        <translation>Informationen</translation>
    </message>
    <message>
        <source>model</source>
        <translation>Modell</translation>
    </message>
    <message>
        <source>hw_ver</source>
        <translation>Hardwareversion</translation>
    </message>
    <message>
        <source>sn</source>
        <translation>Seriennummer</translation>
    </message>
    <message>
        <source>sw_ver</source>
        <translation>Softwareversion</translation>
    </message>
    <message>
        <source>Ethernet Static IP</source>
        <translation>Statische Ethernet-IP</translation>
    </message>
    <message>
        <source>192.168.1.100</source>
        <translation>192.168.1.100</translation>
    </message>
    <message>
        <source>Netmask</source>
        <translation>Netzmaske</translation>
    </message>
    <message>
        <source>255.255.255.0</source>
        <translation>255.255.255.0</translation>
    </message>
    <message>
        <source>Gateway</source>
        <translation>Standardgateway</translation>
    </message>
    <message>
        <source>192.168.1.1</source>
        <translation>192.168.1.1</translation>
    </message>
    <message>
        <source>DNS</source>
        <translation>DNS-Server</translation>
    </message>
    <message>
        <source>Read IP</source>
        <translation>IP lesen</translation>
    </message>
    <message>
        <source>Write IP</source>
        <translation>IP schreiben</translation>
    </message>
    <message>
        <source>Unknown Model</source>
        <translation>Unbekanntes Modell</translation>
    </message>
    <message>
        <source>open hid fail</source>
        <translation>Gerät konnte nicht geöffnet werden</translation>
    </message>
    <message>
        <source>open hid success</source>
        <translation>Gerät geöffnet</translation>
    </message>
    <message>
        <source>close hid success</source>
        <translation>Gerät geschlossen</translation>
    </message>
    <message>
        <source>interface:%1 multicast </source>
        <translation>Schnittstelle:%1 Multicast </translation>
    </message>
    <message>
        <source>open fail</source>
        <translation>Öffnen fehlgeschlagen</translation>
    </message>
    <message>
        <source>search device fail</source>
        <translation>Gerätesuche fehlgeschlagen</translation>
    </message>
    <message>
        <source>search device success</source>
        <translation>Gerät gefunden</translation>
    </message>
    <message>
        <source>no device</source>
        <translation>kein Gerät</translation>
    </message>
    <message>
        <source>please select device</source>
        <translation>Bitte ein Gerät auswählen</translation>
    </message>
    <message>
        <source>r_param fail</source>
        <translation>Parameter lesen fehlgeschlagen</translation>
    </message>
    <message>
        <source>r_param success</source>
        <translation>Parameter gelesen</translation>
    </message>
    <message>
        <source>w_param fail</source>
        <translation>Parameter schreiben fehlgeschlagen</translation>
    </message>
    <message>
        <source>w_param success</source>
        <translation>Parameter geschrieben</translation>
    </message>
    <message>
        <source>r param incomplete: %1 of %2 bytes, not listed</source>
        <translation>Parameterantwort unvollständig: %1 von %2 Bytes, nicht aufgeführt</translation>
    </message>
    <message>
        <source>r param success</source>
        <translation>Parameter gelesen</translation>
    </message>
    <message>
        <source>w param success</source>
        <translation>Parameter geschrieben</translation>
    </message>
    <message>
        <source>read relay status success</source>
        <translation>Relaisstatus gelesen</translation>
    </message>
    <message>
        <source>write relay success</source>
        <translation>Relais geschaltet</translation>
    </message>
    <message>
        <source>relay delay success</source>
        <translation>Relaisverzögerung gesetzt</translation>
    </message>
    <message>
        <source>relay momentary success</source>
        <translation>Relaisimpuls ausgeführt</translation>
    </message>
    <message>
        <source>relay keep alive</source>
        <translation>Relais-Lebenszeichen</translation>
    </message>
    <message>
        <source>cannot listen on UDP port %1: %2. Close the program that holds the port, then start nodeprobe again.</source>
        <translation>UDP-Port %1 kann nicht belegt werden: %2. Schließen Sie das Programm, das den Port belegt, und starten Sie nodeprobe neu.</translation>
    </message>
    <message>
        <source>cannot join multicast group %1 on %2: %3. Check that the adapter is up and allows multicast.</source>
        <translation>Beitritt zur Multicast-Gruppe %1 auf %2 nicht möglich: %3. Prüfen Sie, ob der Adapter aktiv ist und Multicast zulässt.</translation>
    </message>
</context>
</TS>
