<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="fr_FR">
<context>
    <name>Widget</name>
    <message>
        <source>Mirelo nodeprobe tool</source>
        <translation>Outil Mirelo nodeprobe</translation>
    </message>
    <message>
        <source>Language</source>
        <translation>Langue</translation>
    </message>
    <message>
        <source>Version</source>
        <translation>Version</translation>
    </message>
    <message>
        <source>Support:</source>
        <translation>Assistance :</translation>
    </message>
    <message>
        <source>1 Select the right network card.
2 Close Firewall!</source>
        <translation>1 Sélectionnez la bonne carte réseau.
2 Désactivez le pare-feu !</translation>
    </message>
    <message>
        <source>Search Device</source>
        <translation>Rechercher un appareil</translation>
    </message>
    <message>
        <source>IP</source>
        <translation>Adresse IP</translation>
    </message>
    <message>
        <source>Info</source>
        <translation>Informations</translation>
    </message>
    <message>
        <source>model</source>
        <translation>modèle</translation>
    </message>
    <message>
        <source>hw_ver</source>
        <translation>version matérielle</translation>
    </message>
    <message>
        <source>sn</source>
        <translation>numéro de série</translation>
    </message>
    <message>
        <source>sw_ver</source>
        <translation>version logicielle</translation>
    </message>
    <message>
        <source>Ethernet Static IP</source>
        <translation>IP statique Ethernet</translation>
    </message>
    <message>
        <source>192.168.1.100</source>
        <translation>192.168.1.100</translation>
    </message>
    <message>
        <source>Netmask</source>
        <translation>Masque de réseau</translation>
    </message>
    <message>
        <source>255.255.255.0</source>
        <translation>255.255.255.0</translation>
    </message>
    <message>
        <source>Gateway</source>
        <translation>Passerelle</translation>
    </message>
    <message>
        <source>192.168.1.1</source>
        <translation>192.168.1.1</translation>
    </message>
    <message>
        <source>DNS</source>
        <translation>Serveur DNS</translation>
    </message>
    <message>
        <source>Read IP</source>
        <translation>Lire l&apos;IP</translation>
    </message>
    <message>
        <source>Write IP</source>
        <translation>Écrire l&apos;IP</translation>
    </message>
    <message>
        <source>Unknown Model</source>
        <translation>Modèle inconnu</translation>
    </message>
    <message>
        <source>open hid fail</source>
        <translation>échec de l&apos;ouverture de l&apos;appareil</translation>
    </message>
    <message>
        <source>open hid success</source>
        <translation>appareil ouvert</translation>
    </message>
    <message>
        <source>close hid success</source>
        <translation>appareil fermé</translation>
    </message>
    <message>
        <source>interface:%1 multicast </source>
        <translation>interface:%1 multidiffusion </translation>
    </message>
    <message>
        <source>open fail</source>
        <translation>échec de l&apos;ouverture</translation>
    </message>
    <message>
        <source>search device fail</source>
        <translation>échec de la recherche de l&apos;appareil</translation>
    </message>
    <message>
        <source>search device success</source>
        <translation>appareil trouvé</translation>
    </message>
    <message>
        <source>no device</source>
        <translation>aucun appareil</translation>
    </message>
    <message>
        <source>please select device</source>
        <translation>veuillez sélectionner un appareil</translation>
    </message>
    <message>
        <source>r_param fail</source>
        <translation>échec de la lecture des paramètres</translation>
    </message>
    <message>
        <source>r_param success</source>
        <translation>paramètres lus</translation>
    </message>
    <message>
        <source>w_param fail</source>
        <translation>échec de l&apos;écriture des paramètres</translation>
    </message>
    <message>
        <source>w_param success</source>
        <translation>paramètres écrits</translation>
    </message>
    <message>
        <source>r param incomplete: %1 of %2 bytes, not listed</source>
        <translation>réponse de paramètres incomplète : %1 octets sur %2, non listée</translation>
    </message>
    <message>
        <source>r param success</source>
        <translation>paramètres lus</translation>
    </message>
    <message>
        <source>w param success</source>
        <translation>paramètres écrits</translation>
    </message>
    <message>
        <source>read relay status success</source>
        <translation>état du relais lu</translation>
    </message>
    <message>
        <source>write relay success</source>
        <translation>relais commandé</translation>
    </message>
    <message>
        <source>relay delay success</source>
        <translation>temporisation du relais réglée</translation>
    </message>
    <message>
        <source>relay momentary success</source>
        <translation>impulsion du relais effectuée</translation>
    </message>
    <message>
        <source>relay keep alive</source>
        <translation>maintien du relais actif</translation>
    </message>
    <message>
        <source>cannot listen on UDP port %1: %2. Close the program that holds the port, then start nodeprobe again.</source>
        <translation>impossible d’écouter sur le port UDP %1 : %2. Fermez le programme qui occupe le port, puis relancez nodeprobe.</translation>
    </message>
    <message>
        <source>cannot join multicast group %1 on %2: %3. Check that the adapter is up and allows multicast.</source>
        <translation>impossible de rejoindre le groupe multicast %1 sur %2 : %3. Vérifiez que l’adaptateur est actif et autorise le multicast.</translation>
    </message>
</context>
</TS>
