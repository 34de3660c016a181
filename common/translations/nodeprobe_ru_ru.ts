<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="ru_RU">
<context>
    <name>Widget</name>
    <message>
        <source>Mirelo nodeprobe tool</source>
        <translation>Утилита Mirelo nodeprobe</translation>
    </message>
    <message>
        <source>Language</source>
        <translation>Язык</translation>
    </message>
    <message>
        <source>Version</source>
        <translation>Версия</translation>
    </message>
    <message>
        <source>Support:</source>
        <translation>Поддержка:</translation>
    </message>
    <message>
        <source>1 Select the right network card.
2 Close Firewall!</source>
        <translation>1 Выберите нужную сетевую карту.
2 Отключите брандмауэр!</translation>
    </message>
    <message>
        <source>Search Device</source>
        <translation>Поиск устройств</translation>
    </message>
    <message>
        <source>IP</source>
        <translation>IP-адрес</translation>
    </message>
    <message>
        <source>Info</source>
        <translation>Сведения</translation>
    </message>
    <message>
        <source>model</source>
        <translation>модель</translation>
    </message>
    <message>
        <source>hw_ver</source>
        <translation>аппаратная версия</translation>
    </message>
    <message>
        <source>sn</source>
        <translation>серийный номер</translation>
    </message>
    <message>
        <source>sw_ver</source>
        <translation>версия ПО</translation>
    </message>
    <message>
        <source>Ethernet Static IP</source>
        <translation>Статический IP Ethernet</translation>
    </message>
    <message>
        <source>192.168.1.100</source>
        <translation>192.168.1.100</translation>
    </message>
    <message>
        <source>Netmask</source>
        <translation>Маска сети</translation>
    </message>
    <message>
        <source>255.255.255.0</source>
        <translation>255.255.255.0</translation>
    </message>
    <message>
        <source>Gateway</source>
        <translation>Шлюз</translation>
    </message>
    <message>
        <source>192.168.1.1</source>
        <translation>192.168.1.1</translation>
    </message>
    <message>
        <source>DNS</source>
        <translation>DNS-сервер</translation>
    </message>
    <message>
        <source>Read IP</source>
        <translation>Прочитать IP</translation>
    </message>
    <message>
        <source>Write IP</source>
        <translation>Записать IP</translation>
    </message>
    <message>
        <source>Unknown Model</source>
        <translation>Неизвестная модель</translation>
    </message>
    <message>
        <source>open hid fail</source>
        <translation>не удалось открыть устройство</translation>
    </message>
    <message>
        <source>open hid success</source>
        <translation>устройство открыто</translation>
    </message>
    <message>
        <source>close hid success</source>
        <translation>устройство закрыто</translation>
    </message>
    <message>
        <source>interface:%1 multicast </source>
        <translation>интерфейс:%1 мультикаст </translation>
    </message>
    <message>
        <source>open fail</source>
        <translation>ошибка открытия</translation>
    </message>
    <message>
        <source>search device fail</source>
        <translation>поиск устройства не удался</translation>
    </message>
    <message>
        <source>search device success</source>
        <translation>устройство найдено</translation>
    </message>
    <message>
        <source>no device</source>
        <translation>нет устройств</translation>
    </message>
    <message>
        <source>please select device</source>
        <translation>выберите устройство</translation>
    </message>
    <message>
        <source>r_param fail</source>
        <translation>не удалось прочитать параметры</translation>
    </message>
    <message>
        <source>r_param success</source>
        <translation>параметры прочитаны</translation>
    </message>
    <message>
        <source>w_param fail</source>
        <translation>не удалось записать параметры</translation>
    </message>
    <message>
        <source>w_param success</source>
        <translation>параметры записаны</translation>
    </message>
    <message>
        <source>r param incomplete: %1 of %2 bytes, not listed</source>
        <translation>неполный ответ с параметрами: %1 из %2 байт, не внесён в список</translation>
    </message>
    <message>
        <source>r param success</source>
        <translation>параметры прочитаны</translation>
    </message>
    <message>
        <source>w param success</source>
        <translation>параметры записаны</translation>
    </message>
    <message>
        <source>read relay status success</source>
        <translation>состояние реле прочитано</translation>
    </message>
    <message>
        <source>write relay success</source>
        <translation>реле установлено</translation>
    </message>
    <message>
        <source>relay delay success</source>
        <translation>задержка реле установлена</translation>
    </message>
    <message>
        <source>relay momentary success</source>
        <translation>импульс реле выполнен</translation>
    </message>
    <message>
        <source>relay keep alive</source>
        <translation>реле: поддержание активности</translation>
    </message>
    <message>
        <source>cannot listen on UDP port %1: %2. Close the program that holds the port, then start nodeprobe again.</source>
        <translation>не удаётся слушать UDP-порт %1: %2. Закройте программу, занимающую порт, и запустите nodeprobe снова.</translation>
    </message>
    <message>
        <source>cannot join multicast group %1 on %2: %3. Check that the adapter is up and allows multicast.</source>
        <translation>не удаётся войти в группу многоадресной рассылки %1 на %2: %3. Проверьте, что адаптер включён и разрешает многоадресную рассылку.</translation>
    </message>
</context>
</TS>
