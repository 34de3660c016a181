<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="it_IT">
<context>
    <name>Widget</name>
    <message>
        <source>Mirelo nodeprobe tool</source>
        <translation>Strumento Mirelo nodeprobe</translation>
    </message>
    <message>
        <source>Language</source>
        <translation>Lingua</translation>
    </message>
    <message>
        <source>Version</source>
        <translation>Versione</translation>
    </message>
    <message>
        <source>Support:</source>
        <translation>Assistenza:</translation>
    </message>
    <message>
        <source>1 Select the right network card.
2 Close Firewall!</source>
        <translation>1 Selezionare la scheda di rete corretta.
2 Disattivare il firewall!</translation>
    </message>
    <message>
        <source>Search Device</source>
        <translation>Cerca dispositivo</translation>
    </message>
    <message>
        <source>IP</source>
        <translation>Indirizzo IP</translation>
    </message>
    <message>
        <source>Info</source>
        <translation>Informazioni</translation>
    </message>
    <message>
        <source>model</source>
        <translation>modello</translation>
    </message>
    <message>
        <source>hw_ver</source>
        <translation>versione hardware</translation>
    </message>
    <message>
        <source>sn</source>
        <translation>numero di serie</translation>
    </message>
    <message>
        <source>sw_ver</source>
        <translation>versione software</translation>
    </message>
    <message>
        <source>Ethernet Static IP</source>
        <translation>IP statico Ethernet</translation>
    </message>
    <message>
        <source>192.168.1.100</source>
        <translation>192.168.1.100</translation>
    </message>
    <message>
        <source>Netmask</source>
        <translation>Maschera di rete</translation>
    </message>
    <message>
        <source>255.255.255.0</source>
        <translation>255.255.255.0</translation>
    </message>
    <message>
        <source>Gateway</source>
        <translation>Gateway predefinito</translation>
    </message>
    <message>
        <source>192.168.1.1</source>
        <translation>192.168.1.1</translation>
    </message>
    <message>
        <source>DNS</source>
        <translation>Server DNS</translation>
    </message>
    <message>
        <source>Read IP</source>
        <translation>Leggi IP</translation>
    </message>
    <message>
        <source>Write IP</source>
        <translation>Scrivi IP</translation>
    </message>
    <message>
        <source>Unknown Model</source>
        <translation>Modello sconosciuto</translation>
    </message>
    <message>
        <source>open hid fail</source>
        <translation>apertura del dispositivo non riuscita</translation>
    </message>
    <message>
        <source>open hid success</source>
        <translation>dispositivo aperto</translation>
    </message>
    <message>
        <source>close hid success</source>
        <translation>dispositivo chiuso</translation>
    </message>
    <message>
        <source>interface:%1 multicast </source>
        <translation>interfaccia:%1 multicast </translation>
    </message>
    <message>
        <source>open fail</source>
        <translation>apertura non riuscita</translation>
    </message>
    <message>
        <source>search device fail</source>
        <translation>ricerca del dispositivo non riuscita</translation>
    </message>
    <message>
        <source>search device success</source>
        <translation>dispositivo trovato</translation>
    </message>
    <message>
        <source>no device</source>
        <translation>nessun dispositivo</translation>
    </message>
    <message>
        <source>please select device</source>
        <translation>selezionare un dispositivo</translation>
    </message>
    <message>
        <source>r_param fail</source>
        <translation>lettura dei parametri non riuscita</translation>
    </message>
    <message>
        <source>r_param success</source>
        <translation>parametri letti</translation>
    </message>
    <message>
        <source>w_param fail</source>
        <translation>scrittura dei parametri non riuscita</translation>
    </message>
    <message>
        <source>w_param success</source>
        <translation>parametri scritti</translation>
    </message>
    <message>
        <source>r param incomplete: %1 of %2 bytes, not listed</source>
        <translation>risposta dei parametri incompleta: %1 di %2 byte, non elencata</translation>
    </message>
    <message>
        <source>r param success</source>
        <translation>parametri letti</translation>
    </message>
    <message>
        <source>w param success</source>
        <translation>parametri scritti</translation>
    </message>
    <message>
        <source>read relay status success</source>
        <translation>stato del relè letto</translation>
    </message>
    <message>
        <source>write relay success</source>
        <translation>relè impostato</translation>
    </message>
    <message>
        <source>relay delay success</source>
        <translation>ritardo del relè impostato</translation>
    </message>
    <message>
        <source>relay momentary success</source>
        <translation>impulso del relè eseguito</translation>
    </message>
    <message>
        <source>relay keep alive</source>
        <translation>relè mantenuto attivo</translation>
    </message>
    <message>
        <source>cannot listen on UDP port %1: %2. Close the program that holds the port, then start nodeprobe again.</source>
        <translation>impossibile ascoltare sulla porta UDP %1: %2. Chiudere il programma che occupa la porta, poi riavviare nodeprobe.</translation>
    </message>
    <message>
        <source>cannot join multicast group %1 on %2: %3. Check that the adapter is up and allows multicast.</source>
        <translation>impossibile unirsi al gruppo multicast %1 su %2: %3. Verificare che l&apos;adattatore sia attivo e consenta il multicast.</translation>
    </message>
</context>
</TS>
