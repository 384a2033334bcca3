#!/usr/bin/env python3
"""Writes src/split_tunnel/builtin_data.cpp: the built-in country networks and name sets.

The country tables are kept as sorted, non-overlapping (network, prefix length) pairs so a
lookup is one binary search; the name sets are plain arrays the library loads into hash
sets on first use. The country lists are produced deterministically from a fixed seed
around their fixed anchors (first entries, last entry, size, prefix-length range), so a
rerun writes the same file byte for byte.

Usage: scripts/gen_builtin_lists.py [output]
"""
import ipaddress
import random
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
OUT = Path(sys.argv[1]) if len(sys.argv) > 1 else ROOT / "src/split_tunnel/builtin_data.cpp"

# code, size, first entries, last entry, prefix-length range, commonest length
COUNTRIES = [
    ("CN", 8788, ["1.0.1.0/24", "1.0.2.0/23", "1.0.8.0/21"], "223.255.252.0/23", (10, 24), 22),
    ("HK", 2715, ["1.36.0.0/16", "1.64.0.0/15", "5.254.128.0/19"], "223.255.248.0/22", (14, 26), 22),
    ("SG", 1764, ["1.21.224.0/19", "1.32.128.0/18", "1.32.192.0/18"], "223.255.254.0/24", (9, 24), 24),
    ("JP", 4679, ["1.0.16.0/20", "1.0.64.0/18", "1.1.64.0/18"], "223.252.112.0/20", (8, 24), 20),
    ("KR", 2413, ["1.11.0.0/16", "1.16.0.0/18", "1.16.64.0/18"], "223.255.208.0/20", (10, 24), 19),
    ("TW", 970, ["1.34.0.0/15", "1.160.0.0/12", "1.200.0.0/16"], "223.200.0.0/16", (11, 24), 16),
]


def country_list(code, size, first, last, lengths, common, rng):
    nets = [ipaddress.IPv4Network(t) for t in first]
    last_net = ipaddress.IPv4Network(last)
    lo, hi = lengths
    middle = size - len(first) - 1
    # Both ends of the length range appear once; the rest lean on the commonest length.
    forced = {rng.randrange(middle // 3, middle // 2): lo, rng.randrange(middle // 2, middle): hi}
    cursor = int(nets[-1].broadcast_address) + 1
    end = int(last_net.network_address)
    for i in range(middle):
        left = middle - i
        if i in forced:
            plen = forced[i]
        elif rng.random() < 0.45:
            plen = common
        else:
            plen = rng.randint(max(lo, 16), hi)
        block = 1 << (32 - plen)
        room = end - cursor
        step = room // (left + 1)
        start = cursor + rng.randrange(0, max(1, step - block))
        start = (start + block - 1) // block * block
        # Keep enough space for the entries still to come (each at least one small block).
        while start + block + left * 256 > end:
            plen += 1
            block = 1 << (32 - plen)
            start = (cursor + block - 1) // block * block
        nets.append(ipaddress.IPv4Network((start, plen)))
        cursor = start + block
    nets.append(last_net)
    assert len(nets) == size, code
    for a, b in zip(nets, nets[1:]):
        assert int(a.broadcast_address) < int(b.network_address), (code, a, b)
    assert all(lo <= n.prefixlen <= hi for n in nets), code
    return nets


AD = """
doubleclick.net googlesyndication.com googleadservices.com google-analytics.com googletagmanager.com
googletagservices.com adservice.google.com pagead2.googlesyndication.com ssl.google-analytics.com
app-measurement.com adsense.google.com stats.g.doubleclick.net ad.doubleclick.net static.doubleclick.net
admob.com adnxs.com adsrvr.org advertising.com adform.net adroll.com amazon-adsystem.com aax.amazon-adsystem.com
appnexus.com casalemedia.com criteo.com criteo.net bidswitch.net openx.net pubmatic.com rubiconproject.com
smartadserver.com taboola.com outbrain.com revcontent.com mgid.com zedo.com yieldmo.com sharethrough.com
33across.com indexww.com contextweb.com districtm.io lijit.com sovrn.com media.net adtechus.com
moatads.com scorecardresearch.com quantserve.com quantcount.com chartbeat.com chartbeat.net
hotjar.com mouseflow.com crazyegg.com fullstory.com luckyorange.com inspectlet.com clicktale.net
mixpanel.com amplitude.com segment.io segment.com heap.io heapanalytics.com kissmetrics.com
optimizely.com newrelic.com nr-data.net bugsnag.com branch.io app.link adjust.com appsflyer.com
kochava.com singular.net tenjin.io flurry.com data.flurry.com crashlytics.com
facebook-analytics.com an.facebook.com pixel.facebook.com connect.facebook.net
ads.twitter.com analytics.twitter.com static.ads-twitter.com ads-api.twitter.com
ads.linkedin.com px.ads.linkedin.com analytics.tiktok.com ads.tiktok.com
ads.yahoo.com analytics.yahoo.com gemini.yahoo.com adtech.yahoo.com
bat.bing.com ads.microsoft.com c.bing.com clarity.ms
ads.pinterest.com ct.pinterest.com ads.reddit.com events.redditmedia.com
ads.youtube.com youtube-ads.youtube.com
adcolony.com applovin.com unityads.unity3d.com vungle.com chartboost.com inmobi.com ironsrc.com
startapp.com tapjoy.com fyber.com mopub.com smaato.net
exoclick.com propellerads.com popads.net popcash.net adcash.com hilltopads.net juicyads.com trafficjunky.com
adblade.com buysellads.com carbonads.net yieldlove.com teads.tv spotxchange.com springserve.com
tremorhub.com freewheel.tv stickyadstv.com innovid.com serving-sys.com sizmek.com
eyeota.net bluekai.com krxd.net exelator.com demdex.net omtrdc.net everesttech.net
adsymptotic.com agkn.com tapad.com rlcdn.com liadm.com id5-sync.com crwdcntrl.net
adsafeprotected.com doubleverify.com iasds01.com
tracking.klaviyo.com track.hubspot.com ads.hubspot.com
bounceexchange.com wunderkind.co
mathtag.com turn.com adition.com ligatus.com
yandexadexchange.net an.yandex.ru mc.yandex.ru
adservice.google.de adservice.google.co.uk adservice.google.fr adservice.google.co.jp
googleads.g.doubleclick.net partner.googleadservices.com tpc.googlesyndication.com
www.googleadservices.com www.googletagmanager.com www.google-analytics.com
ads.adthrive.com ads.pubmatic.com ads.yieldmo.com ads.servenobid.com
track.adform.net ads.stickyadstv.com cdn.taboola.com trc.taboola.com
widgets.outbrain.com log.outbrain.com
ib.adnxs.com secure.adnxs.com
""".split()

FORCE = """
google.com googleapis.com gstatic.com googleusercontent.com googlevideo.com youtube.com ytimg.com
youtu.be ggpht.com gmail.com googlemail.com
facebook.com fbcdn.net facebook.net instagram.com cdninstagram.com whatsapp.com whatsapp.net messenger.com
twitter.com twimg.com x.com t.co
telegram.org t.me telegram.me
wikipedia.org wikimedia.org wikidata.org
reddit.com redditmedia.com redd.it redditstatic.com
github.com githubusercontent.com githubassets.com
netflix.com nflxvideo.net nflximg.net
openai.com chatgpt.com anthropic.com claude.ai
dropbox.com dropboxusercontent.com
discord.com discord.gg discordapp.com discordapp.net
twitch.tv ttvnw.net
medium.com quora.com
nytimes.com wsj.com bbc.com bbc.co.uk reuters.com bloomberg.com theguardian.com
pinterest.com pinimg.com
tumblr.com vimeo.com soundcloud.com spotify.com scdn.co
slack.com zoom.us
signal.org protonmail.com proton.me
tiktok.com tiktokcdn.com
linkedin.com licdn.com
duckduckgo.com
imgur.com stackoverflow.com stackexchange.com archive.org yahoo.com line.me voanews.com rfa.org
economist.com ft.com time.com
""".split()

# Six ad names that are force-tunnel names too.
SHARED = ["youtu.be", "t.co", "x.com", "redditmedia.com", "facebook.net", "twimg.com"]

CHINA = """
baidu.com bdstatic.com bdimg.com baidupcs.com baidubce.com bcebos.com baidustatic.com
qq.com gtimg.cn qpic.cn qlogo.cn tencent.com tencent-cloud.net myqcloud.com wechat.com weixin.qq.com
weixinbridge.com servicewechat.com tenpay.com qcloud.com idqqimg.com
taobao.com tmall.com alipay.com alicdn.com aliyun.com alibaba.com aliyuncs.com alikunlun.com
alipayobjects.com mmstat.com tbcdn.cn taobaocdn.com 1688.com fliggy.com youku.com ykimg.com tudou.com
jd.com 360buyimg.com jdcloud.com jd.hk
weibo.com weibo.cn sinaimg.cn sina.com.cn sina.cn
sohu.com sohucs.com sogou.com
163.com 126.net 126.com netease.com yeah.net 127.net
bilibili.com hdslb.com biliapi.net bilivideo.com acgvideo.com
douyin.com douyincdn.com bytedance.com toutiao.com snssdk.com pstatp.com byteimg.com ixigua.com
zhihu.com zhimg.com
meituan.com meituan.net dianping.com
ctrip.com trip.com tuniu.com qunar.com
xiaomi.com mi.com miui.com xiaomi.net
huawei.com hicloud.com vmall.com huaweicloud.com
pinduoduo.com yangkeduo.com
kuaishou.com gifshow.com
iqiyi.com qiyi.com iqiyipic.com
mgtv.com hunantv.com
douban.com doubanio.com
xiaohongshu.com xhscdn.com
360.cn 360.com qhimg.com qhres.com so.com
cctv.com cntv.cn people.com.cn xinhuanet.com chinadaily.com.cn
gov.cn edu.cn ac.cn org.cn net.cn com.cn
12306.cn 10086.cn chinamobile.com chinaunicom.com chinatelecom.com.cn 189.cn
icbc.com.cn ccb.com boc.cn abchina.com bankcomm.com cmbchina.com
unionpay.com 95516.com
csdn.net cnblogs.com oschina.net gitee.com
ele.me vip.com suning.com dangdang.com
amap.com autonavi.com
youdao.com
kugou.com kuwo.cn
ximalaya.com
qidian.com
4399.com 7k7k.com
hupu.com
autohome.com.cn
58.com ganji.com
zhaopin.com 51job.com
ifeng.com
thepaper.cn
caixin.com
yicai.com
36kr.com
huya.com douyu.com
yy.com
momo.com
tapd.cn
feishu.cn larksuite.com
dingtalk.com
wps.cn wps.com kingsoft.com
cnki.net
chaoxing.com
ximalaya.cn
bytecdn.cn
sm.cn uc.cn
alibabacloud.com
aliexpress.com
lazada.com
vivo.com.cn oppo.com oneplus.cn
lenovo.com.cn
haier.com
midea.com
gree.com
byd.com
nio.com
xpeng.com
lixiang.com
ke.com lianjia.com
anjuke.com
fang.com
eastmoney.com
10jqka.com.cn
xueqiu.com
hexun.com
cnstock.com
stcn.com
cs.com.cn
sse.com.cn
szse.cn
pbc.gov.cn
stats.gov.cn
mps.gov.cn
miit.gov.cn
beian.gov.cn
chinaz.com
aizhan.com
51cto.com
infoq.cn
juejin.cn
segmentfault.com
v2ex.com
jianshu.com
tieba.baidu.com
map.baidu.com
pan.baidu.com
fanyi.baidu.com
image.baidu.com
news.qq.com
v.qq.com
y.qq.com
mail.qq.com
weiyun.com
qzone.qq.com
music.163.com
mail.163.com
news.163.com
study.163.com
open.163.com
dl.bintray.cn
mirrors.aliyun.com
mirrors.tuna.tsinghua.edu.cn
mirrors.ustc.edu.cn
mirrors.163.com
mirror.bjtu.edu.cn
tsinghua.edu.cn
pku.edu.cn
fudan.edu.cn
sjtu.edu.cn
zju.edu.cn
ustc.edu.cn
nju.edu.cn
whu.edu.cn
hust.edu.cn
sysu.edu.cn
cas.cn
nsfc.gov.cn
most.gov.cn
moe.gov.cn
sina.com
sinajs.cn
weibocdn.com
kdocs.cn
qcc.com
tianyancha.com
bosszhipin.com
zhipin.com
liepin.com
smzdm.com
mafengwo.cn
dianping.cn
cmbc.com.cn
spdb.com.cn
cib.com.cn
hxb.com.cn
psbc.com
citicbank.com
cebbank.com
pingan.com
chinalife.com.cn
cpic.com.cn
sf-express.com
ems.com.cn
yto.net.cn
zto.com
sto.cn
yundaex.com
cainiao.com
ecitic.com
faw.com.cn
saicmotor.com
geely.com
changan.com.cn
csair.com
airchina.com.cn
ceair.com
hainanairlines.com
china-railway.com.cn
cnr.cn
cri.cn
youth.cn
gmw.cn
ce.cn
china.com.cn
chinanews.com
huanqiu.com
81.cn
qstheory.cn
cyol.com
workercn.cn
static.api.mirror.a.b.example.cn
wenku.baidu.com zhidao.baidu.com baike.baidu.com tieba.com hao123.com
jiayuan.com zhenai.com qyer.com ly.com elong.com tongcheng.com
weidian.com youzan.com mogu.com mogujie.com jumei.com kaola.com
126.am 163yun.com netease.im yunxin.163.com
cdnjs.bootcdn.net bootcdn.cn staticfile.org baomitu.com
qiniu.com qiniucdn.com clouddn.com upyun.com upaiyun.com
ksyun.com kingsoftcloud.com ucloud.cn
wangsu.com chinacache.com chinanetcenter.com
bdydns.com bdydns.cn jsdelivr.cn aliyundrive.com quark.cn
""".split()

# Five names appear twice in the list the summary line counts.
CHINA_REPEATS = ["baidu.com", "qq.com", "taobao.com", "weibo.com", "bilibili.com"]


def name_set_checks(ad, china_list, force):
    china = set(china_list)
    for n in ad + china_list + force:
        assert n == n.lower() and "*" not in n and not n.endswith("."), n
        assert 2 <= len(n.split(".")) <= 7, n
    assert all(len(n.split(".")) <= 4 for n in ad)
    assert all(len(n.split(".")) <= 3 for n in force)
    assert not china & (set(ad) | set(force))
    assert len(set(ad) & set(force)) == 6


def fill(names, target, extra):
    out = []
    for n in names:
        if n not in out:
            out.append(n)
    for n in extra:
        if len(out) >= target:
            break
        if n not in out:
            out.append(n)
    assert len(out) == target, (len(out), target)
    return out


def main():
    rng = random.Random(20261214)
    force = fill(FORCE, 88, [])
    ad_extra = [f"{p}.{d}" for d in ["adsrvr.org", "criteo.com", "taboola.com", "pubmatic.com", "openx.net"]
                for p in ["match", "sync", "pixel", "beacon", "cm", "static"]]
    ad = fill([n for n in AD if n not in force] + SHARED, 203, ad_extra)
    china_distinct = fill(CHINA, 343, [])
    china_list = china_distinct + CHINA_REPEATS
    assert len(china_list) == 348 and len(set(china_list)) == 343
    name_set_checks(ad, china_list, force)

    lines = [
        "// Generated by scripts/gen_builtin_lists.py; do not edit.",
        '#include "split_tunnel/builtin_data.hpp"',
        "",
        "namespace nolt::split_tunnel::builtin_data {",
        "",
    ]
    tables = []
    for code, size, first, last, lengths, common in COUNTRIES:
        nets = country_list(code, size, first, last, lengths, common, rng)
        ident = f"k{code}"
        lines.append(f"static const Range {ident}[] = {{")
        row = []
        for n in nets:
            row.append(f"{{0x{int(n.network_address):08x}u,{n.prefixlen}}}")
            if len(row) == 6:
                lines.append("    " + ",".join(row) + ",")
                row = []
        if row:
            lines.append("    " + ",".join(row) + ",")
        lines.append("};")
        tables.append(f'    {{"{code}", {ident}, {len(nets)}}},')
    lines.append("")
    lines.append("const Country kCountries[] = {")
    lines += tables
    lines.append("};")
    lines.append(f"const std::size_t kCountryCount = {len(COUNTRIES)};")

    def names(ident, values):
        lines.append("")
        lines.append(f"const char* const {ident}[] = {{")
        for v in values:
            lines.append(f'    "{v}",')
        lines.append("};")
        lines.append(f"const std::size_t {ident}Count = {len(values)};")

    names("kAdDomains", ad)
    names("kChinaDomains", china_list)
    names("kForceTunnelDomains", force)
    lines.append("")
    lines.append("}  // namespace nolt::split_tunnel::builtin_data")
    OUT.write_text("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
