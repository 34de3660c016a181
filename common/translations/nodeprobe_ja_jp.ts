<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="ja_JP">
<context>
    <name>Widget</name>
    <message>
        <source>Mirelo nodeprobe tool</source>
        <translation>Mirelo nodeprobe ツール</translation>
    </message>
    <message>
        <source>Language</source>
        <translation>言語</translation>
    </message>
    <message>
        <source>Version</source>
        <translation>バージョン</translation>
    </message>
    <message>
        <source>Support:</source>
        <translation>サポート：</translation>
    </message>
    <message>
        <source>1 Select the right network card.
2 Close Firewall!</source>
        <translation>1 正しいネットワークカードを選択してください。
2 ファイアウォールを無効にしてください！</translation>
    </message>
    <message>
        <source>Search Device</source>
        <translation>デバイス検索</translation>
    </message>
    <message>
        <source>IP</source>
        <translation>IP アドレス</translation>
    </message>
    <message>
        <source>Info</source>
        <translation>情報</translation>
    </message>
    <message>
        <source>model</source>
        <translation>型番</translation>
    </message>
    <message>
        <source>hw_ver</source>
        <translation>ハードウェア版</translation>
    </message>
    <message>
        <source>sn</source>
        <translation>シリアル番号</translation>
    </message>
    <message>
        <source>sw_ver</source>
        <translation>ソフトウェア版</translation>
    </message>
    <message>
        <source>Ethernet Static IP</source>
        <translation>イーサネット固定 IP</translation>
    </message>
    <message>
        <source>192.168.1.100</source>
        <translation>192.168.1.100</translation>
    </message>
    <message>
        <source>Netmask</source>
        <translation>サブネットマスク</translation>
    </message>
    <message>
        <source>255.255.255.0</source>
        <translation>255.255.255.0</translation>
    </message>
    <message>
        <source>Gateway</source>
        <translation>ゲートウェイ</translation>
    </message>
    <message>
        <source>192.168.1.1</source>
        <translation>192.168.1.1</translation>
    </message>
    <message>
        <source>DNS</source>
        <translation>DNS サーバー</translation>
    </message>
    <message>
        <source>Read IP</source>
        <translation>IP 読み取り</translation>
    </message>
    <message>
        <source>Write IP</source>
        <translation>IP 書き込み</translation>
    </message>
    <message>
        <source>Unknown Model</source>
        <translation>不明な型番</translation>
    </message>
    <message>
        <source>open hid fail</source>
        <translation>デバイスを開けませんでした</translation>
    </message>
    <message>
        <source>open hid success</source>
        <translation>デバイスを開きました</translation>
    </message>
    <message>
        <source>close hid success</source>
        <translation>デバイスを閉じました</translation>
    </message>
    <message>
        <source>interface:%1 multicast </source>
        <translation>インターフェース:%1 マルチキャスト </translation>
    </message>
    <message>
        <source>open fail</source>
        <translation>開けませんでした</translation>
    </message>
    <message>
        <source>search device fail</source>
        <translation>デバイスの検索に失敗しました</translation>
    </message>
    <message>
        <source>search device success</source>
        <translation>デバイスが見つかりました</translation>
    </message>
    <message>
        <source>no device</source>
        <translation>デバイスがありません</translation>
    </message>
    <message>
        <source>please select device</source>
        <translation>デバイスを選択してください</translation>
    </message>
    <message>
        <source>r_param fail</source>
        <translation>パラメーターの読み取りに失敗しました</translation>
    </message>
    <message>
        <source>r_param success</source>
        <translation>パラメーターを読み取りました</translation>
    </message>
    <message>
        <source>w_param fail</source>
        <translation>パラメーターの書き込みに失敗しました</translation>
    </message>
    <message>
        <source>w_param success</source>
        <translation>パラメーターを書き込みました</translation>
    </message>
    <message>
        <source>r param incomplete: %1 of %2 bytes, not listed</source>
        <translation>パラメーター応答が不完全です: %1/%2 バイト、一覧に追加しません</translation>
    </message>
    <message>
        <source>r param success</source>
        <translation>パラメーターを読み取りました</translation>
    </message>
    <message>
        <source>w param success</source>
        <translation>パラメーターを書き込みました</translation>
    </message>
    <message>
        <source>read relay status success</source>
        <translation>リレー状態を読み取りました</translation>
    </message>
    <message>
        <source>write relay success</source>
        <translation>リレーを設定しました</translation>
    </message>
    <message>
        <source>relay delay success</source>
        <translation>リレー遅延を設定しました</translation>
    </message>
    <message>
        <source>relay momentary success</source>
        <translation>リレーのモーメンタリ動作を実行しました</translation>
    </message>
    <message>
        <source>relay keep alive</source>
        <translation>リレー維持信号</translation>
    </message>
    <message>
        <source>cannot listen on UDP port %1: %2. Close the program that holds the port, then start nodeprobe again.</source>
        <translation>UDP ポート %1 で受信できません: %2。ポートを使用しているプログラムを終了してから、nodeprobe を再起動してください。</translation>
    </message>
    <message>
        <source>cannot join multicast group %1 on %2: %3. Check that the adapter is up and allows multicast.</source>
        <translation>%2 でマルチキャストグループ %1 に参加できません: %3。アダプターが有効でマルチキャストを許可しているか確認してください。</translation>
    </message>
</context>
</TS>
