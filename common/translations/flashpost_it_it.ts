<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="it">
<context>
    <name>Widget</name>
    <message>
        <source>Mirelo Upgrade Tool</source>
        <translation>Strumento di aggiornamento Mirelo</translation>
    </message>
    <message>
        <source>Language</source>
        <translation>Lingua</translation>
    </message>
    <message>
        <source>V1.0</source>
        <translation>V1.0</translation>
    </message>
    <message>
        <source>Support:</source>
        <translation>Assistenza:</translation>
    </message>
    <message>
        <source>OTA Upgrade</source>
        <translation>Aggiornamento OTA</translation>
    </message>
    <message>
        <source>First of all, Please close all firewall otherwise can&apos;t upgrade</source>
        <translation>Prima di tutto, disattivare tutti i firewall, altrimenti l&apos;aggiornamento non è possibile</translation>
    </message>
    <message>
        <source>HTTPS Port</source>
        <translation>Porta HTTPS</translation>
    </message>
    <message>
        <source>8070</source>
        <translation>8070</translation>
    </message>
    <message>
        <source>Firmware</source>
        <translation>Firmware</translation>
    </message>
    <message>
        <source>Drag firmware to me</source>
        <translation>Trascina qui il firmware</translation>
    </message>
    <message>
        <source>Start</source>
        <translation>Avvia</translation>
    </message>
    <message>
        <source>Upgrade URL:</source>
        <translation>URL di aggiornamento:</translation>
    </message>
    <message>
        <source>Serial Upgrade</source>
        <translation>Aggiornamento seriale</translation>
    </message>
    <message>
        <source>Serial Port</source>
        <translation>Porta seriale</translation>
    </message>
    <message>
        <source>Close</source>
        <translation>Chiudi</translation>
    </message>
    <message>
        <source>Must Re-Enter IAP</source>
        <translation>Rientrare in IAP</translation>
    </message>
    <message>
        <source>Write firmware</source>
        <translation>Scrivi firmware</translation>
    </message>
    <message>
        <source>Read flash</source>
        <translation>Leggi flash</translation>
    </message>
    <message>
        <source>Open</source>
        <translation>Apri</translation>
    </message>
    <message>
        <source>Exit IAP</source>
        <translation>Esci da IAP</translation>
    </message>
    <message>
        <source>Erase flash</source>
        <translation>Cancella flash</translation>
    </message>
    <message>
        <source>flash blk cnt</source>
        <translation>N. blocchi flash</translation>
    </message>
    <message>
        <source>Enter IAP</source>
        <translation>Entra in IAP</translation>
    </message>
    <message>
        <source>Upgrade</source>
        <translation>Aggiorna</translation>
    </message>
    <message>
        <source>Stop</source>
        <translation>Arresta</translation>
    </message>
    <message>
        <source>please input firmware path!</source>
        <translation>inserire il percorso del firmware!</translation>
    </message>
    <message>
        <source>firmware load fail=%1</source>
        <translation>caricamento del firmware non riuscito=%1</translation>
    </message>
    <message>
        <source>firmware load success!</source>
        <translation>firmware caricato correttamente!</translation>
    </message>
    <message>
        <source>Cannot listen on port %1: choose a port from 1 to 65535</source>
        <translation>Impossibile restare in ascolto sulla porta %1: scegliere una porta da 1 a 65535</translation>
    </message>
    <message>
        <source>Cannot listen on port %1: %2</source>
        <translation>Impossibile restare in ascolto sulla porta %1: %2</translation>
    </message>
    <message>
        <source>Client:%1 Started Success!</source>
        <translation>Client:%1 avviato con successo!</translation>
    </message>
    <message>
        <source>Client:%1 Started Fail! %2</source>
        <translation>Client:%1 avvio non riuscito! %2</translation>
    </message>
    <message>
        <source>Client:%1 Finished success!</source>
        <translation>Client:%1 terminato con successo!</translation>
    </message>
    <message>
        <source>Client:%1 Finished fail! %2</source>
        <translation>Client:%1 terminato con errore! %2</translation>
    </message>
    <message>
        <source>Client:%1 msg:</source>
        <translation>Client:%1 messaggio:</translation>
    </message>
    <message>
        <source>No OTA settings file (looked for %1). Devices cannot be served until one is made with: gxtool creds</source>
        <translation>Nessun file di impostazioni OTA (cercato in %1). I dispositivi non possono essere serviti finché non se ne crea uno con: gxtool creds</translation>
    </message>
    <message>
        <source>OTA settings file %1: entry %2 is missing or damaged. Make the file again with: gxtool creds</source>
        <translation>File di impostazioni OTA %1: la voce %2 manca o è danneggiata. Ricreare il file con: gxtool creds</translation>
    </message>
    <message>
        <source>OTA settings file %1 cannot be read. Make it again with: gxtool creds</source>
        <translation>Impossibile leggere il file di impostazioni OTA %1. Ricrearlo con: gxtool creds</translation>
    </message>
    <message>
        <source>OTA settings file %1 can be read by other users; restrict it with: chmod 600 %1</source>
        <translation>Il file di impostazioni OTA %1 è leggibile da altri utenti; limitarlo con: chmod 600 %1</translation>
    </message>
    <message>
        <source>no serial port found, connect one and restart the tool!</source>
        <translation>nessuna porta seriale trovata: collegarne una e riavviare lo strumento!</translation>
    </message>
    <message>
        <source>port still closing, please try again!</source>
        <translation>porta seriale ancora in chiusura, riprovare!</translation>
    </message>
    <message>
        <source>Erase ...</source>
        <translation>Cancellazione in corso...</translation>
    </message>
    <message>
        <source>please erase first!</source>
        <translation>eseguire prima la cancellazione!</translation>
    </message>
    <message>
        <source>Programming ...</source>
        <translation>Programmazione in corso...</translation>
    </message>
    <message>
        <source>open uart fail!</source>
        <translation>apertura della porta seriale non riuscita!</translation>
    </message>
    <message>
        <source>open uart success!</source>
        <translation>porta seriale aperta correttamente!</translation>
    </message>
    <message>
        <source>Enter upgrade success!</source>
        <translation>modalità di aggiornamento avviata correttamente!</translation>
    </message>
    <message>
        <source>Enter upgrade fail!</source>
        <translation>avvio della modalità di aggiornamento non riuscito!</translation>
    </message>
    <message>
        <source>Erase fail!</source>
        <translation>cancellazione non riuscita!</translation>
    </message>
    <message>
        <source>Erase success!</source>
        <translation>cancellazione riuscita!</translation>
    </message>
    <message>
        <source>Erase blk=%1</source>
        <translation>blocchi cancellati=%1</translation>
    </message>
    <message>
        <source>Write firmware success!</source>
        <translation>firmware scritto correttamente!</translation>
    </message>
    <message>
        <source>Write firmware fail!</source>
        <translation>scrittura del firmware non riuscita!</translation>
    </message>
    <message>
        <source>blk=%1</source>
        <translation>blocchi=%1</translation>
    </message>
    <message>
        <source>Read flash success!</source>
        <translation>lettura della flash riuscita!</translation>
    </message>
    <message>
        <source>Read flash fail!</source>
        <translation>lettura della flash non riuscita!</translation>
    </message>
    <message>
        <source>Upgrade success!</source>
        <translation>aggiornamento riuscito!</translation>
    </message>
    <message>
        <source>Upgrade fail!</source>
        <translation>aggiornamento non riuscito!</translation>
    </message>
    <message>
        <source>close uart success!</source>
        <translation>porta seriale chiusa correttamente!</translation>
    </message>
    <message>
        <source>close uart fail!</source>
        <translation>chiusura della porta seriale non riuscita!</translation>
    </message>
    <message>
        <source>app runing</source>
        <translation>applicazione in esecuzione</translation>
    </message>
    <message>
        <source>OTA settings file %1: the private key does not belong to the certificate. Make the file again with: gxtool creds</source>
        <translation>File delle impostazioni OTA %1: la chiave privata non appartiene al certificato. Rifare il file con: gxtool creds</translation>
    </message>
    <message>
        <source>Cannot start: the OTA settings file %1 is damaged. Make it again with: gxtool creds</source>
        <translation>Impossibile avviare: il file delle impostazioni OTA %1 è danneggiato. Rifarlo con: gxtool creds</translation>
    </message>
    <message>
        <source>Not accepting connections for a moment: %1. Trying again every %2 ms</source>
        <translation>Connessioni sospese per un momento: %1. Nuovo tentativo ogni %2 ms</translation>
    </message>
    <message>
        <source>Refused %1 connection(s) beyond the session caps (%2 at once, %3 from one address)</source>
        <translation>Rifiutate %1 connessioni oltre i limiti di sessioni (%2 contemporanee, %3 da un indirizzo)</translation>
    </message>
    <message>
        <source>Accepting connections again after %1 failure(s)</source>
        <translation>Connessioni di nuovo accettate dopo %1 errori</translation>
    </message>
    <message>
        <source>no thread could be started for a session</source>
        <translation>non è stato possibile avviare un thread per una sessione</translation>
    </message>
</context>
</TS>
