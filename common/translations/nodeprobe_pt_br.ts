<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="pt_BR">
<context>
    <name>Widget</name>
    <message>
        <source>Mirelo nodeprobe tool</source>
        <translation>Ferramenta Mirelo nodeprobe</translation>
    </message>
    <message>
        <source>Language</source>
        <translation>Idioma</translation>
    </message>
    <message>
        <source>Version</source>
        <translation>Versão</translation>
    </message>
    <message>
        <source>Support:</source>
        <translation>Suporte:</translation>
    </message>
    <message>
        <source>1 Select the right network card.
2 Close Firewall!</source>
        <translation>1 Selecione a placa de rede correta.
2 Desative o firewall!</translation>
    </message>
    <message>
        <source>Search Device</source>
        <translation>Procurar dispositivo</translation>
    </message>
    <message>
        <source>IP</source>
        <translation>Endereço IP</translation>
    </message>
    <message>
        <source>Info</source>
        <translation>Informações</translation>
    </message>
    <message>
        <source>model</source>
        <translation>modelo</translation>
    </message>
    <message>
        <source>hw_ver</source>
        <translation>versão de hardware</translation>
    </message>
    <message>
        <source>sn</source>
        <translation>número de série</translation>
    </message>
    <message>
        <source>sw_ver</source>
        <translation>versão de software</translation>
    </message>
    <message>
        <source>Ethernet Static IP</source>
        <translation>IP estático Ethernet</translation>
    </message>
    <message>
        <source>192.168.1.100</source>
        <translation>192.168.1.100</translation>
    </message>
    <message>
        <source>Netmask</source>
        <translation>Máscara de rede</translation>
    </message>
    <message>
        <source>255.255.255.0</source>
        <translation>255.255.255.0</translation>
    </message>
    <message>
        <source>Gateway</source>
        <translation>Gateway padrão</translation>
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
        <translation>Ler IP</translation>
    </message>
    <message>
        <source>Write IP</source>
        <translation>Gravar IP</translation>
    </message>
    <message>
        <source>Unknown Model</source>
        <translation>Modelo desconhecido</translation>
    </message>
    <message>
        <source>open hid fail</source>
        <translation>falha ao abrir o dispositivo</translation>
    </message>
    <message>
        <source>open hid success</source>
        <translation>dispositivo aberto</translation>
    </message>
    <message>
        <source>close hid success</source>
        <translation>dispositivo fechado</translation>
    </message>
    <message>
        <source>interface:%1 multicast </source>
        <translation>interface:%1 multidifusão </translation>
    </message>
    <message>
        <source>open fail</source>
        <translation>falha ao abrir</translation>
    </message>
    <message>
        <source>search device fail</source>
        <translation>falha na busca do dispositivo</translation>
    </message>
    <message>
        <source>search device success</source>
        <translation>dispositivo encontrado</translation>
    </message>
    <message>
        <source>no device</source>
        <translation>nenhum dispositivo</translation>
    </message>
    <message>
        <source>please select device</source>
        <translation>selecione um dispositivo</translation>
    </message>
    <message>
        <source>r_param fail</source>
        <translation>falha ao ler os parâmetros</translation>
    </message>
    <message>
        <source>r_param success</source>
        <translation>parâmetros lidos</translation>
    </message>
    <message>
        <source>w_param fail</source>
        <translation>falha ao gravar os parâmetros</translation>
    </message>
    <message>
        <source>w_param success</source>
        <translation>parâmetros gravados</translation>
    </message>
    <message>
        <source>r param incomplete: %1 of %2 bytes, not listed</source>
        <translation>resposta de parâmetros incompleta: %1 de %2 bytes, não listada</translation>
    </message>
    <message>
        <source>r param success</source>
        <translation>parâmetros lidos</translation>
    </message>
    <message>
        <source>w param success</source>
        <translation>parâmetros gravados</translation>
    </message>
    <message>
        <source>read relay status success</source>
        <translation>estado do relé lido</translation>
    </message>
    <message>
        <source>write relay success</source>
        <translation>relé acionado</translation>
    </message>
    <message>
        <source>relay delay success</source>
        <translation>atraso do relé definido</translation>
    </message>
    <message>
        <source>relay momentary success</source>
        <translation>pulso do relé executado</translation>
    </message>
    <message>
        <source>relay keep alive</source>
        <translation>relé mantido ativo</translation>
    </message>
    <message>
        <source>cannot listen on UDP port %1: %2. Close the program that holds the port, then start nodeprobe again.</source>
        <translation>não é possível escutar na porta UDP %1: %2. Feche o programa que ocupa a porta e inicie o nodeprobe novamente.</translation>
    </message>
    <message>
        <source>cannot join multicast group %1 on %2: %3. Check that the adapter is up and allows multicast.</source>
        <translation>não é possível entrar no grupo multicast %1 em %2: %3. Verifique se o adaptador está ativo e permite multicast.</translation>
    </message>
</context>
</TS>
